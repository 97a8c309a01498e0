#pragma once
// Small pieces that readers of paths and file names share.
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// A file name's extension (after its last "."; a name whose only "." leads has none) in ASCII
// lower case; nothing without one, or when it is not UTF-8.
std::optional<std::string> lower_extension(std::string_view file_name);

}  // namespace kl
