# Checks the layering check: a fixture tree of two libraries, `lower` and
# `upper`, where lower includes upper's header once in quotes and once in
# angle brackets, must give one finding for each form; upper including lower
# is declared and gives none.
#   cmake -DROOT=<source dir> -DWORK=<scratch dir> -P cmake/layering_selftest.cmake
cmake_minimum_required(VERSION 3.25)
set(T ${WORK}/layering-fixture)
file(REMOVE_RECURSE ${T})
file(WRITE ${T}/lower/lower.hpp "#pragma once\n")
file(WRITE ${T}/lower/quoted.cpp "#include \"lower/lower.hpp\"\n#include \"upper/upper.hpp\"\n")
file(WRITE ${T}/lower/angle.cpp "#include <vector>\n  #  include <upper/upper.hpp>  // why\n")
file(WRITE ${T}/upper/upper.hpp "#pragma once\n#include <lower/lower.hpp>\n")
file(WRITE ${T}/upper/upper.cpp "#include \"upper/upper.hpp\"\n")
file(WRITE ${T}/manifest.cmake
  "list(APPEND L_TARGETS lower upper)\n"
  "set(L_lower_DIR lower)\nset(L_lower_LIBRARY TRUE)\nset(L_lower_SOURCES lower/quoted.cpp lower/angle.cpp)\n"
  "set(L_lower_OWNS)\nset(L_lower_DEPS)\nset(L_lower_IFACE)\n"
  "set(L_upper_DIR upper)\nset(L_upper_LIBRARY TRUE)\nset(L_upper_SOURCES upper/upper.cpp)\n"
  "set(L_upper_OWNS)\nset(L_upper_DEPS lower)\nset(L_upper_IFACE lower)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${T}/manifest.cmake -DROOT=${T} -P ${ROOT}/cmake/layering.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
set(failed "")
foreach(want
    "lower/quoted.cpp: includes \"upper/upper.hpp\" of upper, which lower does not depend on"
    "lower/angle.cpp: includes \"upper/upper.hpp\" of upper, which lower does not depend on"
    "layering: 2 include(s) of a library not among the includer's dependencies")
  string(FIND "${all}" "${want}" at)
  if(at EQUAL -1)
    string(APPEND failed "missing: ${want}\n")
  endif()
endforeach()
if(rc EQUAL 0)
  string(APPEND failed "the check passed a tree with two undeclared includes\n")
endif()
if(failed)
  message(FATAL_ERROR "${failed}the check printed:\n${all}")
endif()
message(STATUS "layering self-test: both include forms are checked")
