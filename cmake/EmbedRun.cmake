# The build step that turns files into bytes compiled into a program, in one of two forms:
# - the shell's own files (cmake/Embed.cmake): ROOT, FILES (paths below ROOT joined with
#   "|"), OUT (the source of embedded_files()), and the bridge script's parts joined in the
#   order that JOIN_ORDER names into JOIN_OUT, embedded as JOIN_NAME;
# - one script as a constant (src/webext): SCRIPT, NAME, OUT (a header that defines NAME
#   and NAME_size in namespace kl::webext).

# The bytes of a file as C initialisers ("0x2f,0x2f,"), and how many there are.
function(kl_bytes_of path out_bytes out_count)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR n "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_count} ${n} PARENT_SCOPE)
endfunction()

# Leaves an unchanged output untouched, so that nothing that uses it is built again.
function(kl_write_if_changed path text)
  file(WRITE ${path}.tmp "${text}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
endfunction()

if(DEFINED SCRIPT)
  kl_bytes_of(${SCRIPT} bytes n)
  kl_write_if_changed(${OUT} "// Generated from ${SCRIPT}.\n#pragma once\n#include <cstddef>\nnamespace kl::webext {\n\
inline constexpr unsigned char ${NAME}[] = {${bytes}0};\ninline constexpr std::size_t ${NAME}_size = ${n};\n}  // namespace kl::webext\n")
  return()
endif()

# The parts as tests/js/bridge-source.mjs joins them: the names one a line, without blank
# lines and # comments, each part ending with a line break.
get_filename_component(parts_dir ${JOIN_ORDER} DIRECTORY)
file(STRINGS ${JOIN_ORDER} lines)
set(joined "")
foreach(line ${lines})
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  file(READ ${parts_dir}/${name} part)
  if(NOT part MATCHES "\n$")
    string(APPEND part "\n")
  endif()
  string(APPEND joined "${part}")
endforeach()
kl_write_if_changed(${JOIN_OUT} "${joined}")

string(REPLACE "|" ";" FILES "${FILES}")
set(out "// Generated: the shell's own files.\n#include \"base/embedded.hpp\"\n#include <array>\nnamespace kl {\nnamespace {\n")
set(table "")
set(i 0)
# One file of the table, looked up by `name`.
macro(kl_embed name path)
  kl_bytes_of(${path} bytes n)
  string(APPEND out "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND table "  EmbeddedFile{\"${name}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${n})},\n")
  math(EXPR i "${i} + 1")
endmacro()
foreach(f ${FILES})
  kl_embed(${f} ${ROOT}/${f})
endforeach()
kl_embed(${JOIN_NAME} ${JOIN_OUT})
string(APPEND out "const std::array<EmbeddedFile, ${i}> table{{\n${table}}};\n}  // namespace\n")
string(APPEND out "std::span<const EmbeddedFile> embedded_files() { return {table.data(), table.size()}; }\n}  // namespace kl\n")
kl_write_if_changed(${OUT} "${out}")
