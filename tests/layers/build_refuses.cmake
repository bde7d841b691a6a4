# cmake -DCASE=... -DFIXTURE=... -DWORK=... -DSPEEDLAB_CMAKE_DIR=... -DGENERATOR=... -DCXX=... -P build_refuses.cmake
# Builds the fixture project (two layers, a command and a world of its own)
# with the sources of one case, and checks that the build refuses exactly
# the include the case plants, naming its file, its line and the rule, or
# builds when the case plants none.
cmake_minimum_required(VERSION 3.25)
set(cases
  # case           file             line 2 of it                 what the build must say
  Allowed          ""               ""                           ""
  ClimbingInclude  low/low.cpp      "#include \"../high/high.h\"" "low/low.cpp:2: error: layer rule: \"../high/high.h\" climbs out of its folder"
  ClimbingInHeader low/low.h        "#include \"../low/low.h\""   "low/low.h:2: error: layer rule: \"../low/low.h\" climbs out of its folder"
  LayerAbove       low/low.cpp      "#include \"high/high.h\""    "low/low.cpp:2: error: layer rule: high/ is not a layer below low: low may include low/, headers of its own folder by name, and system headers"
  LayerAboveAngled low/low.cpp      "#include <high/high.h>"      "low/low.cpp:2: error: layer rule: high/ is not a layer below low"
  FoundBeside      low/low.cpp      "#include \"inner/inner.h\""  "low/low.cpp:2: error: layer rule: \"inner/inner.h\" is found only beside the file, as low/inner/inner.h, not through the include roots"
  ImageIncludesLow image/image.cpp  "#include \"low/low.h\""      "image/image.cpp:2: error: layer rule: low/ is not a layer below image: image may include headers of its own folder by name, and system headers")

set(found FALSE)
while(cases)
  list(POP_FRONT cases name file line expected)
  if(name STREQUAL CASE)
    set(found TRUE)
    break()
  endif()
endwhile()
if(NOT found)
  message(FATAL_ERROR "no case ${CASE} in build_refuses.cmake")
endif()

set(tree ${WORK}/${CASE})
file(REMOVE_RECURSE ${tree})
file(COPY ${FIXTURE}/ DESTINATION ${tree}/source)
# Every source of the fixture has a free line 2 for the case to fill.
if(file)
  file(READ ${tree}/source/${file} text)
  string(REPLACE "// line 2" "${line}" text "${text}")
  file(WRITE ${tree}/source/${file} "${text}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree}/source -B ${tree}/build -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DSPEEDLAB_CMAKE_DIR=${SPEEDLAB_CMAKE_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fixture did not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}/build
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(expected STREQUAL "")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the fixture with only allowed includes did not build:\n${out}")
  endif()
  message(STATUS "the fixture built")
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "the build let ${file}'s \"${line}\" through:\n${out}")
endif()
string(FIND "${out}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build failed, but not saying\n  ${expected}\nit said:\n${out}")
endif()
# The layer rule, not the compiler, refused it: the layer's source was not
# compiled.
string(REGEX REPLACE "\\.h$" ".cpp" compiled ${file})
get_filename_component(source_name ${compiled} NAME)
string(REPLACE "." "\\." source_pattern "${source_name}")
if(out MATCHES "${source_pattern}\\.o")
  message(FATAL_ERROR "the build compiled ${compiled} before the include check refused ${file}:\n${out}")
endif()
message(STATUS "the build refused it: ${expected}")
