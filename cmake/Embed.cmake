# Turns every file under shell/ into bytes compiled into the program, looked up by
# its path below shell/ (for example "bridge.js" or ".shell/lang/en.json").
file(GLOB_RECURSE KL_SHELL_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/shell ${CMAKE_SOURCE_DIR}/shell/*)
list(FILTER KL_SHELL_FILES EXCLUDE REGEX "(^|/)(node_modules|test)/")
set(KL_EMBED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
set(KL_EMBED_DEPS)
foreach(f ${KL_SHELL_FILES})
  list(APPEND KL_EMBED_DEPS ${CMAKE_SOURCE_DIR}/shell/${f})
endforeach()
# The file list crosses the shell as one argument, so it is joined with "|" rather than ";".
string(REPLACE ";" "|" KL_SHELL_FILES_ARG "${KL_SHELL_FILES}")
add_custom_command(
  OUTPUT ${KL_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/shell -DOUT=${KL_EMBED_CPP}
          "-DFILES=${KL_SHELL_FILES_ARG}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
  DEPENDS ${KL_EMBED_DEPS} ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
  COMMENT "Embedding the shell's own files"
  VERBATIM)
