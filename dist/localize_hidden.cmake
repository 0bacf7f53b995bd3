# Makes the merged static-library object's engine symbols local: every
# hidden, defined, strongly bound symbol. Weak ones stay as they are: those
# are the copies of inline functions and template instances the compiler
# puts in COMDAT groups, and a program that links the archive may carry
# the same group; the linker then keeps one copy and discards the other,
# and a local symbol in a discarded group leaves the code that called it
# pointing at nothing ("defined in discarded section"). Kept hidden and
# weak, they still never reach the program's dynamic symbols.
#
#   cmake -DOBJECT=merged.o -DREADELF=readelf -DOBJCOPY=objcopy -P localize_hidden.cmake
execute_process(COMMAND ${READELF} -sW ${OBJECT}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ [A-Z_]+ +GLOBAL +HIDDEN +[0-9]+ (.+)$")
    string(APPEND names "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
set(list_file ${OBJECT}.localize)
file(WRITE ${list_file} "${names}")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${list_file} ${OBJECT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not make the engine symbols of ${OBJECT} local")
endif()
