# Shared build settings: one INTERFACE target every library and binary links.
add_library(velmora_options INTERFACE)
target_compile_features(velmora_options INTERFACE cxx_std_20)
target_compile_options(velmora_options INTERFACE -Wall -Wextra)
if(VELMORA_WERROR)
  target_compile_options(velmora_options INTERFACE -Werror)
endif()
# Qt strictness: no implicit QString -> char*, no QUrl from QString, no
# narrowing in connect(), no Q_FOREACH.
target_compile_definitions(velmora_options INTERFACE
  QT_NO_CAST_TO_ASCII
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH
  QT_DISABLE_DEPRECATED_UP_TO=0x060000)
if(VELMORA_FUZZ)
  target_compile_options(velmora_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmora_options INTERFACE -fsanitize=address,undefined)
elseif(VELMORA_SANITIZE)
  target_compile_options(velmora_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmora_options INTERFACE -fsanitize=address,undefined)
endif()

# Every test binary links most of the program, so uncompressed debug info
# costs gigabytes of disk; compressed, gdb and the sanitizers still read it.
if(NOT MSVC AND CMAKE_BUILD_TYPE MATCHES "Debug|RelWithDebInfo")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-g -gz")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-gz")
  check_cxx_source_compiles("int main() { return 0; }" VELMORA_HAVE_GZ)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(VELMORA_HAVE_GZ)
    target_compile_options(velmora_options INTERFACE -gz)
    target_link_options(velmora_options INTERFACE -gz)
  endif()
endif()
# The sanitizers' per-check data makes hundreds of thousands of relative
# relocations per binary; packed, they take a few hundred kilobytes.
if(NOT WIN32 AND NOT APPLE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELMORA_HAVE_RELR)
  if(VELMORA_HAVE_RELR)
    target_link_options(velmora_options INTERFACE "-Wl,-z,pack-relative-relocs")
  endif()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)

# velmora_add_gtest(NAME SOURCES ... LIBS ... [ENV k=v ...] [LABELS ...])
# One CTest entry per test binary.
function(velmora_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velmora_options ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test that defines its own main() (GUI tests) keeps it: the archive's
  # main is only pulled in when none is defined.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=0)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Each folder under src/ is one layer. A library's include path holds its own
# folder and, through what it links, the folders of the layers below it, so an
# include that points up or across to another screen does not build. A folder
# is reached through a link in the build tree,
# <build>/layers/<folder>/<folder> -> src/<folder>; where no link can be made
# (Windows without the right to make one) the whole of src/ stands in, and
# scripts/check-layers still catches a wrong include.
function(velmora_layer_includes target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  set(points_at "")
  if(IS_SYMLINK ${root}/${folder})
    file(READ_SYMLINK ${root}/${folder} points_at)
  endif()
  if(NOT points_at STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    file(REMOVE ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} RESULT made SYMBOLIC)
  endif()
  if(IS_SYMLINK ${root}/${folder})
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()
