# Shared build helpers: one library per directory, one unit-test binary per
# library, interop tests run by Node's test runner.

# Packages found in one directory are seen in all: the platform layers' one
# test program links what each layer's tests found.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)

# libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer,
# which clang 19 reports at every caller: that one is not ours to fix.
# A result dropped unread is an error in every tree: vorn::Result is
# [[nodiscard]] as a type, so `f();` and `co_await f();` both trip it.
set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-deprecated-declarations
    -Werror=unused-result -Werror=unused-value)
# The test tree fails on any warning, so none accumulates unseen.
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()

# Every target sees the project's result type, as it sees the standard library.
set(VORN_BASE_DEPS vorn_platform_result)

# lld links the large test programs in a fraction of GNU ld's time.
add_link_options(-fuse-ld=lld)

if(VORN_SANITIZE AND VORN_TSAN)
  message(FATAL_ERROR "VORN_SANITIZE and VORN_TSAN are separate trees: set one")
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VORN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The sanitizer trees also check the standard library's preconditions: an
# empty optional dereferenced or an index out of range traps, which ASan
# does not see when the bytes read are inside a live object.
if(VORN_SANITIZE OR VORN_TSAN)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# The fuzz tree: every object reports its coverage to libFuzzer.
if(VORN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A release program links the C++ runtime and every C++ library statically,
# so that starting it costs the dynamic loader little: the symbol lookups
# against libstdc++ and the libraries built on it were most of the start-up
# time of `vorn --help`. The sanitizer tree keeps shared libraries (the
# sanitizer runtimes need the shared C++ runtime). libcurl is still opened
# on first use, and OpenSSL (a C library, shared with libcurl) stays shared.
if(NOT VORN_SANITIZE AND NOT VORN_TSAN)
  set(VORN_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
  # Each function and object in its own section, so the link drops what no
  # program reaches: a smaller image maps fewer pages into every process
  # (a quarter of the harness's image was code nothing references).
  add_compile_options(-ffunction-sections -fdata-sections)
else()
  set(VORN_STATIC_LIBS OFF)
endif()

# ICU's character classes (vorn-core, vorn-dev-mcp): the static archives
# need their data library and the loader library.
find_package(Threads REQUIRED)
if(VORN_STATIC_LIBS)
  set(vorn_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  find_package(ICU REQUIRED COMPONENTS uc data)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${vorn_suffixes})
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
else()
  find_package(ICU REQUIRED COMPONENTS uc)
endif()

# Test code itself (test sources, the interop drivers) is compiled without
# optimisation: the code under test keeps the tree's flags, and the test
# programs, the heaviest objects of the tree, build in about 40% less time.
set(VORN_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)

if(VORN_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# vorn_precompile(<target> [TEST] [NO_ASYNC]): the headers that nearly every
# source of a large target parses (the standard library, JSON, Asio's
# coroutine parts and, for tests, GoogleTest) compiled once for the target
# instead of once per source: parsing them was about a third of a typical
# object's time. NO_ASYNC for targets that do not link the async layer, whose
# definitions Asio's headers need.
function(vorn_precompile target)
  cmake_parse_arguments(ARG "TEST;NO_ASYNC" "" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(headers
    <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <set> <string> <string_view> <utility> <variant> <vector>
    <nlohmann/json.hpp> "${PROJECT_SOURCE_DIR}/platform/json/json.hpp")
  if(NOT ARG_NO_ASYNC)
    list(APPEND headers "${PROJECT_SOURCE_DIR}/platform/async/asio.hpp")
  endif()
  if(ARG_TEST)
    list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# vorn_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# The repository root is the include root: #include "platform/nostr/event.hpp".
function(vorn_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A library still being written: nothing to compile yet.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${VORN_BASE_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${VORN_BASE_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vorn_program(<target> SOURCES ... [DEPS ...])
function(vorn_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${VORN_BASE_DEPS})
  # Not with a C++ shared library of its own (Google Benchmark): two C++
  # runtimes in one process are asking for trouble.
  if(VORN_STATIC_LIBS AND NOT "benchmark::benchmark" IN_LIST ARG_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections)
  endif()
endfunction()

# vorn_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary, registered as one CTest test of the same name.
function(vorn_test target)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  # The platform layers' tests are one program (vorn_platform_test): each
  # layer's test sources are an object library that it links.
  if(target MATCHES "^vorn_platform_")
    add_library(${target} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${target} ${ARG_SOURCES})
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS} ${VORN_TEST_CODE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} ${VORN_BASE_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(target MATCHES "^vorn_platform_")
    set_property(GLOBAL APPEND PROPERTY VORN_PLATFORM_TESTS ${target})
    return()
  endif()
  add_test(NAME ${target} COMMAND ${target})
  set(labels unit ${ARG_LABELS})
  set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# vorn_interop_test(<name> SCRIPT <file.test.mjs> [NEEDS <targets>...])
# Runs one node:test file of the Node test kit. The scripts find the built
# programs through VORN_BIN_DIR and the tree through VORN_SOURCE_DIR.
function(vorn_interop_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SCRIPT" "NEEDS" ${ARGN})
  find_program(VORN_NODE node REQUIRED)
  add_test(NAME ${name}
           COMMAND ${VORN_NODE} --test --test-reporter=spec ${ARG_SCRIPT}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/testing)
  set_tests_properties(${name} PROPERTIES
    LABELS interop TIMEOUT 600
    ENVIRONMENT "VORN_BIN_DIR=${PROJECT_BINARY_DIR}/bin;VORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# vorn_platform_test_program(): the one program of the platform layers'
# tests, run by CTest in shards so that they still run side by side.
function(vorn_platform_test_program)
  get_property(parts GLOBAL PROPERTY VORN_PLATFORM_TESTS)
  if(NOT VORN_BUILD_TESTS OR NOT parts)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/vorn_platform_test.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT "// The platform layers' tests; main comes from GoogleTest.\n")
  add_executable(vorn_platform_test ${main})
  foreach(part IN LISTS parts)
    target_sources(vorn_platform_test PRIVATE $<TARGET_OBJECTS:${part}>)
    get_target_property(deps ${part} LINK_LIBRARIES)
    target_link_libraries(vorn_platform_test PRIVATE ${deps})
  endforeach()
  set(shards 4)
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME vorn_platform_test_${shard} COMMAND vorn_platform_test)
    set_tests_properties(vorn_platform_test_${shard} PROPERTIES LABELS unit TIMEOUT 300
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
