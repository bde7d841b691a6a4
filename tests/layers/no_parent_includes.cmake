# cmake -DSOURCE_DIR=... -P no_parent_includes.cmake
# A quoted include is looked for next to the including file first, so
# "../board/board.h" would reach past the include roots; none may climb out
# of its folder.
file(GLOB_RECURSE sources ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
     ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/sim/*.cpp ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  foreach(line ${lines})
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    list(APPEND found "${name}: ${line}")
  endforeach()
endforeach()
# The same lookup next to the including file lets host/'s sources reach
# host/fit/, the layer above them, as "fit/...": none may.
file(GLOB host_sources ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
foreach(source ${host_sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"fit/")
  foreach(line ${lines})
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    list(APPEND found "${name}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes that climb out of their folder or reach a layer above, past the layers' include roots:\n  ${text}")
endif()
