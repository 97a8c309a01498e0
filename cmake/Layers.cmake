# One static library per layer folder. `kl_layer(<folder> USES <lower layers>... LINKS
# <system libraries>...)` builds every .cpp of the folder (its subfolders too, unless a
# subfolder has a CMakeLists.txt of its own) into `kl_<folder>`. The layers it USES are
# public dependencies, since their types appear in its headers; system libraries are
# private. scripts/check-layers.py reads the same USES lists and refuses any include of
# a layer that is not listed, so the build and the check agree on one list.
function(kl_layer folder)
  cmake_parse_arguments(ARG "" "" "USES;LINKS;PUBLIC_LINKS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${own_lists})
    get_filename_component(sub ${list} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${sub}/")
  endforeach()
  set(target kl_${folder})
  add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC ${KL_SRC_DIR} ${CMAKE_BINARY_DIR}/generated)
  set(uses)
  foreach(u ${ARG_USES})
    list(APPEND uses kl_${u})
  endforeach()
  target_link_libraries(${target} PUBLIC ${uses} ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_LINKS})
  kl_use_pch(${target} library)
  kl_batch(${target})
endfunction()
