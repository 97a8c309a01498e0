#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kl {

bool valid_utf8(std::string_view s);

// The last `max` bytes of a text, moved forward to the next character boundary.
std::string_view utf8_tail(std::string_view s, std::size_t max);

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Each "%" with two hex digits (either case) becomes its byte; none for any other "%".
std::optional<std::string> percent_decode(std::string_view s);

inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace kl
