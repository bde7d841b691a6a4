# One include root per library. A library's headers are included by its own
# prefix ("core/cpu.h", "common/elf_image.h"), and the root that provides the
# prefix holds nothing else: a folder in the build tree with one link, named
# after the prefix, to the library's sources. A library sees its own root and,
# through its PUBLIC dependencies, the roots of the layers below it; an include
# of a layer above or beside it finds no such file and fails to build.
#
# What the compiler would still let past the roots (a quoted path that
# climbs, one found beside the including file) the build refuses as well:
# each library's folder is checked before the library compiles
# (speedlab_check_includes).
# The system's python3 first, as for the tests.
find_program(SPEEDLAB_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(SPEEDLAB_PYTHON3 python3 REQUIRED)
set(SPEEDLAB_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)
set(speedlab_include_checker ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.py)

function(speedlab_include_root target prefix source_dir)
  set(root ${SPEEDLAB_INCLUDE_ROOTS}/${target})
  file(MAKE_DIRECTORY ${root})
  # A tree configured when the root was a folder of links: the link takes
  # its place.
  if(IS_DIRECTORY ${root}/${prefix} AND NOT IS_SYMLINK ${root}/${prefix})
    file(REMOVE_RECURSE ${root}/${prefix})
  endif()
  file(CREATE_LINK ${source_dir} ${root}/${prefix} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.h ${source_dir}/*.cpp)
  speedlab_check_includes(${target} LAYER ${prefix} SOURCES ${sources})
endfunction()

# speedlab_check_includes(TARGET LAYER NAME SOURCES FILE... [INCLUDE_DIRS DIR...]
#                         [MAY_INCLUDE PREFIX...])
# Holds SOURCES to the layer rule (cmake/check_layer_includes.py) as part of
# the build: TARGET does not build while one of them includes a layer its
# include directories do not expose, climbs with "..", or finds a header
# beside the file that the include roots do not give. The include
# directories are TARGET's own, its dependencies' included, unless
# INCLUDE_DIRS gives them (for a target of another build, as the image's);
# MAY_INCLUDE adds prefixes those directories give outside the include roots.
function(speedlab_check_includes target)
  cmake_parse_arguments(arg "" "LAYER" "SOURCES;INCLUDE_DIRS;MAY_INCLUDE" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/layer-includes/${target})
  set(stamp ${dir}/checked)
  file(MAKE_DIRECTORY ${dir})
  set(options --layer ${arg_LAYER} --roots ${SPEEDLAB_INCLUDE_ROOTS} --source-dir ${PROJECT_SOURCE_DIR} --stamp ${stamp})
  if(arg_INCLUDE_DIRS)
    foreach(d ${arg_INCLUDE_DIRS})
      list(APPEND options --include-dir ${d})
    endforeach()
    set(dirs_file "")
  else()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(property INTERFACE_INCLUDE_DIRECTORIES)
    else()
      set(property INCLUDE_DIRECTORIES)
    endif()
    set(dirs_file ${dir}/include_dirs.txt)
    file(GENERATE OUTPUT ${dirs_file} CONTENT "$<JOIN:$<TARGET_PROPERTY:${target},${property}>,\n>\n")
    list(APPEND options --include-dirs-file ${dirs_file})
  endif()
  foreach(p ${arg_MAY_INCLUDE})
    list(APPEND options --may-include ${p})
  endforeach()
  set(checker ${speedlab_include_checker})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${SPEEDLAB_PYTHON3} ${checker} ${options} ${arg_SOURCES}
    DEPENDS ${checker} ${arg_SOURCES} ${dirs_file}
    COMMENT "Checking the includes of ${arg_LAYER}/"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
