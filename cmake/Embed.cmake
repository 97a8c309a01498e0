# Turns every file under shell/ into bytes compiled into the program, looked up by
# its path below shell/ (for example ".shell/i18n.js" or ".shell/lang/en.json").
# The bridge script's parts under shell/bridge/ are not embedded one by one: they are
# joined in the order of shell/bridge/order.txt into the one entry "bridge.js" (also
# written to generated/bridge.js, which the tests compare with their own join).
file(GLOB_RECURSE KL_SHELL_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/shell ${CMAKE_SOURCE_DIR}/shell/*)
list(FILTER KL_SHELL_FILES EXCLUDE REGEX "(^|/)(node_modules|test)/")
set(KL_EMBED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
set(KL_BRIDGE_JS ${CMAKE_BINARY_DIR}/generated/bridge.js)
set(KL_EMBED_DEPS)
foreach(f ${KL_SHELL_FILES})
  list(APPEND KL_EMBED_DEPS ${CMAKE_SOURCE_DIR}/shell/${f})
endforeach()
list(FILTER KL_SHELL_FILES EXCLUDE REGEX "^bridge/")
# The file list crosses the shell as one argument, so it is joined with "|" rather than ";".
string(REPLACE ";" "|" KL_SHELL_FILES_ARG "${KL_SHELL_FILES}")
add_custom_command(
  OUTPUT ${KL_EMBED_CPP}
  BYPRODUCTS ${KL_BRIDGE_JS}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/shell -DOUT=${KL_EMBED_CPP}
          "-DFILES=${KL_SHELL_FILES_ARG}" -DJOIN_NAME=bridge.js
          -DJOIN_ORDER=${CMAKE_SOURCE_DIR}/shell/bridge/order.txt -DJOIN_OUT=${KL_BRIDGE_JS}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
  DEPENDS ${KL_EMBED_DEPS} ${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake
  COMMENT "Embedding the shell's own files"
  VERBATIM)
