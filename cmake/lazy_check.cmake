# Fails the build when a program still names, at start-up, a library it is
# meant to open lazily: it then calls a function of it that is not in the
# library's list. Run with cmake -P from vorn_lazy_libraries.
#   -DPROGRAM=<file> -DSONAMES=<a;b> -DLIBRARIES=<paths, same order> -DLISTS=<files, same order>
#   -DREADELF=<readelf> -DNM=<nm>

execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lazy_check: cannot read ${PROGRAM}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${PROGRAM} OUTPUT_VARIABLE wanted)
list(LENGTH SONAMES n)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  list(GET SONAMES ${i} soname)
  list(GET LIBRARIES ${i} library)
  list(GET LISTS ${i} list)
  if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${soname}\\]")
    execute_process(COMMAND ${NM} -D --defined-only ${library} OUTPUT_VARIABLE exported)
    set(missing)
    string(REGEX MATCHALL "U [A-Za-z0-9_]+" refs "${wanted}")
    foreach(ref IN LISTS refs)
      string(SUBSTRING "${ref}" 2 -1 name)
      if(exported MATCHES " [Ti] ${name}(@|\n)")
        list(APPEND missing ${name})
      endif()
    endforeach()
    list(JOIN missing " " missing)
    message(FATAL_ERROR "${PROGRAM} opens ${soname} at start-up again: add what it calls of it to ${list}: ${missing}")
  endif()
endforeach()
