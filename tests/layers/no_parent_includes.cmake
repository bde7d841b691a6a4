# cmake -DSOURCE_DIR=... -P no_parent_includes.cmake
# A quoted include is looked for next to the including file first, which
# reaches past the include roots in two ways; neither may be used.
set(found "")
# Adds to `found` the includes of `sources` whose quoted path begins with `start`.
function(find_includes start)
  set(hits ${found})
  foreach(source ${ARGN})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${start}")
    foreach(line ${lines})
      file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
      list(APPEND hits "${name}: ${line}")
    endforeach()
  endforeach()
  set(found ${hits} PARENT_SCOPE)
endfunction()

# "../board/board.h": climbing out of the folder.
file(GLOB_RECURSE sources ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/*.cpp
     ${SOURCE_DIR}/sim/*.h ${SOURCE_DIR}/sim/*.cpp ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
find_includes("[^\"]*\\.\\./" ${sources})
# "fit/...": host/'s sources reaching host/fit/, the layer above them.
file(GLOB host_sources ${SOURCE_DIR}/host/*.h ${SOURCE_DIR}/host/*.cpp)
find_includes("fit/" ${host_sources})

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes that climb out of their folder or reach a layer above, past the layers' include roots:\n  ${text}")
endif()
