# Writes ICU's common data with only the items the programs read, as C source
# that defines ICU's data entry point; run with cmake -P from cmake/vorn.cmake.
#   -DARCHIVE=<libicudata.a> -DMAJOR=<72> -DITEMS=<a;b> -DOUT=<dir>
#   -DAR=<ar> -DOBJCOPY=<objcopy> -DICUPKG=<icupkg> -DGENCCODE=<genccode>
# The archive holds one object whose read-only section is the whole package.

set(package icudt${MAJOR}l)
set(work ${OUT}/work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/items ${work}/trimmed)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "icu_data: ${shown} failed: ${err}")
  endif()
endfunction()

run(${AR} x ${ARCHIVE} ${package}_dat.o)
run(${OBJCOPY} -O binary --only-section=.rodata ${package}_dat.o ${package}.dat)
list(JOIN ITEMS "\n" list_text)
file(WRITE ${work}/items.txt "${list_text}\n")
run(${ICUPKG} -x items.txt -d items ${package}.dat)
# The package's name prefixes every item name, so it keeps the full data's
# name; the C symbol is taken from the file name, so that file is renamed to
# ICU's entry point.
run(${ICUPKG} -tl -s items -a items.txt new trimmed/${package}.dat)
file(RENAME ${work}/trimmed/${package}.dat ${work}/trimmed/icudt${MAJOR}.dat)
run(${GENCCODE} -q -d ${work} ${work}/trimmed/icudt${MAJOR}.dat)
file(COPY_FILE ${work}/icudt${MAJOR}_dat.c ${OUT}/icudt${MAJOR}_dat.c ONLY_IF_DIFFERENT)
file(REMOVE_RECURSE ${work})
