# platform: the Qt-using pieces (device id, secret store).
find_package(Qt6 REQUIRED COMPONENTS Core Network)
find_package(Qt6Keychain REQUIRED)
add_library(platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_id.cpp)
target_include_directories(platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(platform PUBLIC velmora_options platform_core store
  Qt6::Core Qt6::Network Qt6Keychain::Qt6Keychain)
