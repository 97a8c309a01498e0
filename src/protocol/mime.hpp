#pragma once
// Content types of the files the app scheme serves.
#include <string_view>

namespace kl {

// The type of a site file by its name's extension (the text after the last dot of the
// name; a name whose only dot leads it has none), compared without regard to case.
std::string_view site_content_type(std::string_view file_name);

// The type of one of the shell's own pages by its path's suffix.
std::string_view shell_page_content_type(std::string_view path);

}  // namespace kl
