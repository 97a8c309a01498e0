#pragma once
// The one table of content types by file extension, for every server of files in the shell:
// the app scheme's site files and the live pages' own server.
#include <string_view>

namespace kl {

inline constexpr std::string_view octet_stream_type = "application/octet-stream";

// The type of a file by its name's extension (the text after the last dot of the name; a
// name whose only dot leads it has none), compared without regard to case; an unknown
// extension, or none, is `octet_stream_type`. Text, script, style and JSON types carry
// "; charset=utf-8"; the others, SVG and XML among them, carry none.
std::string_view content_type_of(std::string_view file_name);

}  // namespace kl
