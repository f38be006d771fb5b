# platform_shell: the shell's print and open verbs (Qt Gui on Linux,
# ShellExecute on Windows).
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_library(platform_shell STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_verbs.cpp)
target_include_directories(platform_shell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(platform_shell PUBLIC velmora_options Qt6::Gui)
if(WIN32)
  target_link_libraries(platform_shell PUBLIC shell32)
endif()
