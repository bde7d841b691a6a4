# cmake -DREADELF=... -DBINARY=... -P links_no_emulator.cmake
# Fails when BINARY needs a shared library of the emulator (Unicorn, or
# Capstone, its disassembler) or holds the emulator's entry points.
execute_process(COMMAND ${READELF} --dynamic --syms --wide ${BINARY}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${BINARY}: ${err}")
endif()
string(REGEX MATCHALL "\\[lib(unicorn|capstone)[^]]*\\]| (uc_open|cs_open)(@[^ \n]*)?\n" found "${out}")
if(found)
  list(REMOVE_DUPLICATES found)
  message(FATAL_ERROR "${BINARY} links the emulator: ${found}")
endif()
message(STATUS "${BINARY} links no emulator library")
