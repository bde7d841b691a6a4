# One include root per library. A library's headers are included by its own
# prefix ("core/cpu.h", "common/elf_image.h"), and the root that provides the
# prefix holds nothing else: a folder in the build tree with one link, named
# after the prefix, to the library's sources. A library sees its own root and,
# through its PUBLIC dependencies, the roots of the layers below it; an include
# of a layer above or beside it finds no such file and fails to build.
function(speedlab_include_root target prefix source_dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${source_dir} ${root}/${prefix} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# The same for a library whose folder also holds another library's folder
# (host/ holds host/fit/): the prefix links each of the folder's own headers,
# so that the folder below stays out of reach.
function(speedlab_include_root_of_headers target prefix source_dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root}/${prefix})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source_dir} ${source_dir}/*.h)
  foreach(header ${headers})
    file(CREATE_LINK ${source_dir}/${header} ${root}/${prefix}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
