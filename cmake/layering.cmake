# The layering the build declares, checked against what the code includes.
#
# Every include path names a file under the repository root, so any source
# can include any header and still compile: the order of the libraries holds
# only where a symbol happens not to link. This check makes it hold: a file
# of a target may include only headers of the target itself and of the
# libraries whose headers the target is given, i.e. its own dependencies and
# what they pass on (CMake's usage requirements; a private dependency of a
# dependency is not passed on).
#
# Configure time (included by the top-level CMakeLists.txt):
#   vorn_layering_manifest(<file>)  writes every target's files and
#                                   dependencies to <file>
# Check (a CTest test of the test tree, or by hand):
#   cmake -DMANIFEST=<file> -DROOT=<source dir> -P cmake/layering.cmake
#
# A header belongs to the target that compiles the source of the same name
# beside it; failing that, to the targets with sources in its folder, or
# defined in its folder or the nearest folder above.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # The targets of a directory and of every directory below it.
  function(vorn_layering_collect dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      vorn_layering_collect(${sub} more)
      list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
  endfunction()

  function(vorn_layering_manifest file)
    vorn_layering_collect(${PROJECT_SOURCE_DIR} targets)
    set(text "# Written by cmake/layering.cmake at configure time.\n")
    set(kept)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(dir ${t} SOURCE_DIR)
      set(sources)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(all ${t} SOURCES)
        foreach(s IN LISTS all)
          if(s MATCHES "^\\$<")
            continue()
          endif()
          if(NOT IS_ABSOLUTE "${s}")
            set(s "${dir}/${s}")
          endif()
          # Only the tree's own files: generated ones (unity batches, the
          # drivers' wrappers) include what their sources include.
          string(FIND "${s}" "${PROJECT_SOURCE_DIR}/" at)
          string(FIND "${s}" "${PROJECT_BINARY_DIR}/" in_build)
          if(at EQUAL 0 AND NOT in_build EQUAL 0)
            file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${s})
            list(APPEND sources ${rel})
          endif()
        endforeach()
        get_target_property(deps ${t} LINK_LIBRARIES)
      else()
        set(deps)
      endif()
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      foreach(var deps iface)
        if(NOT ${var})
          set(${var})
        endif()
        # A private dependency of a static library comes through as
        # $<LINK_ONLY:...>: linked, but its headers are not passed on.
        string(REGEX REPLACE "\\$<LINK_ONLY:[^>]*>" "" ${var} "${${var}}")
        # Generator expressions (the HTTP client a program picks): either
        # branch may be the one, so both count.
        string(REGEX REPLACE "[$<>:,]" ";" ${var} "${${var}}")
        set(names)
        foreach(d IN LISTS ${var})
          if(TARGET ${d})
            get_target_property(alias ${d} ALIASED_TARGET)
            if(alias)
              set(d ${alias})
            endif()
            list(APPEND names ${d})
          endif()
        endforeach()
        list(REMOVE_DUPLICATES names)
        set(${var} ${names})
      endforeach()
      file(RELATIVE_PATH reldir ${PROJECT_SOURCE_DIR} ${dir})
      # Headers a target declares its own (VORN_HEADERS, relative to its
      # folder), where a header has no source of its name in that target: the
      # API of a library with two implementations.
      get_target_property(own ${t} VORN_HEADERS)
      set(owns)
      if(own)
        foreach(h IN LISTS own)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir}/${h})
          list(APPEND owns ${rel})
        endforeach()
      endif()
      string(REPLACE "-" "_D_" id "${t}")
      # Test programs are never the owners of a folder's headers.
      set(library TRUE)
      if(type STREQUAL "EXECUTABLE" OR t MATCHES "_test$")
        set(library FALSE)
      endif()
      string(APPEND text "list(APPEND L_TARGETS ${t})\nset(L_${id}_DIR \"${reldir}\")\nset(L_${id}_LIBRARY ${library})\n"
        "set(L_${id}_SOURCES ${sources})\nset(L_${id}_OWNS ${owns})\nset(L_${id}_DEPS ${deps})\nset(L_${id}_IFACE ${iface})\n")
    endforeach()
    file(WRITE ${file} "${text}")
  endfunction()
  return()
endif()

# The check.
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -DROOT=<source dir> -P cmake/layering.cmake")
endif()
include(${MANIFEST})

# folder_owner(<key> <target>): a library, or else a program, that owns the
# headers of the folder <key> names.
macro(folder_owner key t)
  string(MD5 dd "${key}")
  if(L_${id}_LIBRARY)
    list(APPEND D_${dd} ${t})
  else()
    list(APPEND P_${dd} ${t})
  endif()
endmacro()

# Who owns each file of the tree: sources by the targets that compile them,
# then the headers beside them.
foreach(t IN LISTS L_TARGETS)
  string(REPLACE "-" "_D_" id "${t}")
  foreach(s IN LISTS L_${id}_SOURCES)
    string(MD5 f "${s}")
    list(APPEND F_${f} ${t})
    get_filename_component(d ${s} DIRECTORY)
    folder_owner("dir/${d}" ${t})
  endforeach()
  foreach(h IN LISTS L_${id}_OWNS)
    string(MD5 f "${h}")
    list(APPEND F_${f} ${t})
  endforeach()
  # The root folder's targets (the platform layers' one test program) own
  # no headers: a folder the tree does not build (bench/ in the test tree)
  # is not checked.
  if(L_${id}_DIR STREQUAL "")
    continue()
  endif()
  folder_owner("def/${L_${id}_DIR}" ${t})
endforeach()

# owner_of(<file> <out>): the targets a file belongs to (empty: none).
function(owner_of file out)
  string(MD5 f "${file}")
  if(F_${f})
    set(${out} ${F_${f}} PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\\.(hpp|h)$" "" stem "${file}")
  foreach(ext cpp cc c)
    string(MD5 g "${stem}.${ext}")
    if(F_${g})
      set(${out} ${F_${g}} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_filename_component(start ${file} DIRECTORY)
  # Libraries first; a folder of programs only (a test kit's drivers) gives
  # its headers to them.
  foreach(kind D P)
    string(MD5 dd "dir/${start}")
    if(${kind}_${dd})
      set(${out} ${${kind}_${dd}} PARENT_SCOPE)
      return()
    endif()
    set(d "${start}")
    while(TRUE)
      string(MD5 dd "def/${d}")
      if(${kind}_${dd})
        set(${out} ${${kind}_${dd}} PARENT_SCOPE)
        return()
      endif()
      if(d STREQUAL "")
        break()
      endif()
      get_filename_component(d "${d}" DIRECTORY)
    endwhile()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The targets whose headers <target> is given: itself, its dependencies, and
# what each of those passes on, transitively.
function(allowed_of target out)
  string(REPLACE "-" "_D_" id "${target}")
  set(seen ${target})
  set(todo ${L_${id}_DEPS} ${L_${id}_IFACE})
  while(todo)
    list(POP_FRONT todo d)
    if(d IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${d})
    string(REPLACE "-" "_D_" did "${d}")
    list(APPEND todo ${L_${did}_IFACE})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

foreach(t IN LISTS L_TARGETS)
  string(REPLACE "-" "_D_" id "${t}")
  allowed_of(${t} A_${id})
endforeach()

# Every file of the tree that includes one of the tree's headers, checked
# for each target it belongs to.
execute_process(COMMAND git rev-parse --show-toplevel
  WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
file(REAL_PATH ${ROOT} real_root)
if(rc EQUAL 0 AND top STREQUAL real_root)
  execute_process(COMMAND git ls-files -- "*.cpp" "*.hpp" "*.h" "*.cc"
    WORKING_DIRECTORY ${ROOT} OUTPUT_VARIABLE files RESULT_VARIABLE rc)
else()
  set(rc 1)
endif()
if(NOT rc EQUAL 0)
  # Not the top of a git checkout: every source and header under the root.
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.hpp ${ROOT}/*.h)
  list(FILTER files EXCLUDE REGEX "^(build|testing/node_modules)/")
else()
  string(REPLACE "\n" ";" files "${files}")
endif()

set(findings 0)
set(report "")
foreach(file IN LISTS files)
  if(file STREQUAL "")
    continue()
  endif()
  owner_of(${file} owners)
  if(NOT owners)
    continue()
  endif()
  # Quoted and angle-bracket includes alike: either form of a path under
  # the root names one of the tree's own headers.
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]+\"|<[^>]+>)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" inc "${line}")
    if(NOT EXISTS ${ROOT}/${inc} OR IS_DIRECTORY ${ROOT}/${inc})
      continue()
    endif()
    owner_of(${inc} inc_owners)
    if(NOT inc_owners)
      continue()
    endif()
    # A file shared by several targets (a header of a folder with two
    # libraries) passes when one of them may include it.
    set(ok FALSE)
    foreach(o IN LISTS owners)
      string(REPLACE "-" "_D_" oid "${o}")
      foreach(io IN LISTS inc_owners)
        if(io IN_LIST A_${oid})
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(ok)
        break()
      endif()
    endforeach()
    if(NOT ok)
      math(EXPR findings "${findings} + 1")
      list(REMOVE_DUPLICATES owners)
      list(REMOVE_DUPLICATES inc_owners)
      list(JOIN owners ", " by)
      list(JOIN inc_owners " or " of)
      string(APPEND report "${file}: includes \"${inc}\" of ${of}, which ${by} does not depend on\n")
    endif()
  endforeach()
endforeach()

if(findings GREATER 0)
  message("${report}")
  message(FATAL_ERROR "layering: ${findings} include(s) of a library not among the includer's dependencies; "
    "declare the dependency (DEPS / PRIVATE_DEPS) or move the code down")
endif()
message(STATUS "layering: every include is of a declared dependency")
