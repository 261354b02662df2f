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

# The stubs of lazily opened libraries (platform/lazy) are x86-64 assembly.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(VORN_LAZY_STUBS ON)
  enable_language(ASM)
else()
  set(VORN_LAZY_STUBS OFF)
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

# vorn_icu_data(<target> ITEMS <item>...): ICU's common data holding only the
# named items, as a library that defines ICU's data entry point in place of
# ICU's data library. That library is 31 MB, nearly three quarters of each
# program; the programs read one item of it: uts46.nrm, the UTS #46 mapping
# of URL hosts. Case mapping, character classes, bidi classes and NFC are
# built into ICU's common library itself. Made from the installed ICU at
# build time, so the items are the same bytes the full data holds.
function(vorn_icu_data target)
  cmake_parse_arguments(ARG "" "" "ITEMS" ${ARGN})
  get_target_property(archive ICU::data IMPORTED_LOCATION)
  string(REGEX MATCH "^[0-9]+" major "${ICU_VERSION}")
  find_program(VORN_ICUPKG icupkg PATHS /usr/sbin REQUIRED)
  find_program(VORN_GENCCODE genccode PATHS /usr/sbin REQUIRED)
  set(out ${PROJECT_BINARY_DIR}/icu-data)
  set(source ${out}/icudt${major}_dat.c)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DARCHIVE=${archive} -DMAJOR=${major} "-DITEMS=${ARG_ITEMS}" -DOUT=${out}
      -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DICUPKG=${VORN_ICUPKG} -DGENCCODE=${VORN_GENCCODE}
      -P ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake
    DEPENDS ${archive} ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake
    COMMENT "ICU data with ${ARG_ITEMS} only"
    VERBATIM)
  add_library(${target} STATIC ${source})
  target_include_directories(${target} PRIVATE ${ICU_INCLUDE_DIRS})
endfunction()

# ICU's character classes (vorn-core, vorn-dev-mcp): the static archives
# need their data (above) and the loader library.
find_package(Threads REQUIRED)
if(VORN_STATIC_LIBS)
  set(vorn_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  find_package(ICU REQUIRED COMPONENTS uc data)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${vorn_suffixes})
  vorn_icu_data(vorn_icu_data ITEMS uts46.nrm)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES vorn_icu_data ${CMAKE_DL_LIBS} Threads::Threads)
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
# coroutine parts and, for tests, GoogleTest) compiled once instead of once
# per source: parsing them was about a third of a typical object's time.
# NO_ASYNC for targets that do not link the async layer, whose definitions
# Asio's headers need. One header is compiled per set of flags (library or
# test code, with or without Asio) and every target of that set reuses it:
# the compiler takes a precompiled header only with the optimisation level
# and sanitizers it was made with, which the targets of a set share.
function(vorn_precompile target)
  cmake_parse_arguments(ARG "TEST;NO_ASYNC" "" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(owner vorn_pch)
  if(ARG_TEST)
    string(APPEND owner _test)
  endif()
  if(ARG_NO_ASYNC)
    string(APPEND owner _plain)
  endif()
  if(NOT TARGET ${owner})
    set(headers
      <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
      <set> <string> <string_view> <utility> <variant> <vector>
      <nlohmann/json.hpp> "${PROJECT_SOURCE_DIR}/platform/json/json.hpp")
    set(deps vorn_platform_json)
    if(NOT ARG_NO_ASYNC)
      list(APPEND headers "${PROJECT_SOURCE_DIR}/platform/async/asio.hpp")
      list(APPEND deps vorn_platform_async)
    endif()
    if(ARG_TEST)
      list(APPEND headers <gmock/gmock.h> <gtest/gtest.h>)
      list(APPEND deps GTest::gmock)
    endif()
    set(source ${PROJECT_BINARY_DIR}/pch/${owner}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header of ${owner}'s users is made here.\n")
    add_library(${owner} STATIC ${source})
    target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${owner} PRIVATE ${VORN_WARNINGS})
    if(ARG_TEST)
      target_compile_options(${owner} PRIVATE ${VORN_TEST_CODE_OPTIONS})
      target_compile_definitions(${owner} PRIVATE VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
    target_link_libraries(${owner} PRIVATE ${deps} ${VORN_BASE_DEPS})
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# Unity batches: a target's sources compiled a few to a unit, so that what
# they share (headers, and the inline and template code instantiated from
# them) is compiled once per batch rather than once per file. That is most
# of a typical object's cost here (code generation and debug information
# of the same templates, over and over). Every library and test program is
# built so, VORN_UNITY_BATCH files to a unit; vorn_unity(<target> BATCH <n>)
# sets another size. File-local names must therefore differ from file to
# file of one target. Off with VORN_UNITY=OFF: the tidy tree
# (scripts/check-style) checks each source by its own compile command.
option(VORN_UNITY "Compile libraries and test programs as unity batches" ON)
set(VORN_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
function(vorn_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT VORN_UNITY OR NOT TARGET ${target})
    return()
  endif()
  set(batch ${VORN_UNITY_BATCH})
  if(ARG_BATCH)
    set(batch ${ARG_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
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
  vorn_unity(${target})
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
  # runtimes in one process are asking for trouble. Identical functions whose
  # address nobody takes are folded into one (--icf=safe): template copies
  # that differ only in type, about 2% of the image.
  if(VORN_STATIC_LIBS AND NOT "benchmark::benchmark" IN_LIST ARG_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-O1 -Wl,--gc-sections -Wl,--icf=safe)
    # Relative relocations packed (the loader reads 1 kB of them instead of
    # 180 kB in the harness), and start-up, rarely run and ordinary code each
    # kept together as the compiler marked them.
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs -Wl,-z,keep-text-section-prefix)
  endif()
endfunction()

# vorn_link_order(<target> <file>): the release link lays out the functions
# named in <file> first, in its order; names the program lacks are skipped.
option(VORN_LINK_ORDER "Lay out programs' code by their link-order lists" ON)
function(vorn_link_order target file)
  if(VORN_STATIC_LIBS AND VORN_LINK_ORDER)
    target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${file} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# vorn_lazy_stubs(<target> <soname>...): links into <target>, in place of
# each shared library, the functions of platform/lazy/<soname>.syms as stubs
# that open the library on the first call (platform/lazy/lazy.hpp).
function(vorn_lazy_stubs target)
  foreach(soname IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${soname}" id)
    find_library(VORN_LAZY_${id} NAMES ${soname} REQUIRED)
    set(list ${PROJECT_SOURCE_DIR}/platform/lazy/${soname}.syms)
    set(stubs ${CMAKE_CURRENT_BINARY_DIR}/lazy/${target}-${soname}.S)
    add_custom_command(OUTPUT ${stubs}
      COMMAND ${CMAKE_COMMAND} -DSONAME=${soname} -DLIST=${list} -DLIBRARY=${VORN_LAZY_${id}} -DNM=${CMAKE_NM}
        -DOUT=${stubs} -P ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.cmake
      DEPENDS ${list} ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.cmake
      COMMENT "Lazy stubs of ${soname} for ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE ${stubs})
  endforeach()
  target_link_libraries(${target} PRIVATE vorn_platform_lazy)
endfunction()

# vorn_lazy_libraries(<target> LIBRARIES <soname>...): the release program
# opens these shared libraries on its first call into each, not at start-up.
# The stubs are objects of the program, so they come before every library
# on the link line, and --as-needed drops the libraries they stand for; the
# build fails when the program still names one (it calls a function missing
# from the list). x86-64 only; elsewhere, and in the sanitizer tree, the
# libraries are linked as usual.
function(vorn_lazy_libraries target)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  if(NOT VORN_STATIC_LIBS OR NOT VORN_LAZY_STUBS)
    return()
  endif()
  vorn_lazy_stubs(${target} ${ARG_LIBRARIES})
  set(paths)
  set(lists)
  foreach(soname IN LISTS ARG_LIBRARIES)
    string(MAKE_C_IDENTIFIER "${soname}" id)
    list(APPEND paths ${VORN_LAZY_${id}})
    list(APPEND lists ${PROJECT_SOURCE_DIR}/platform/lazy/${soname}.syms)
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DSONAMES=${ARG_LIBRARIES}" "-DLIBRARIES=${paths}"
      "-DLISTS=${lists}" -DREADELF=${CMAKE_READELF} -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/cmake/lazy_check.cmake
    VERBATIM)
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
  vorn_unity(${target})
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
  # VORN_TSAN tells the scripts that the programs are built with the thread
  # sanitizer, whose shadow memory their resident sizes count.
  set(tsan 0)
  if(VORN_TSAN)
    set(tsan 1)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS interop TIMEOUT 600
    ENVIRONMENT "VORN_BIN_DIR=${PROJECT_BINARY_DIR}/bin;VORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};VORN_TSAN=${tsan};ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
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
