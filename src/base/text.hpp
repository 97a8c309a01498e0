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

// Appends the characters of `source` that are not control characters (code points below
// 32 and 127 to 159) until `limit` characters were appended; bytes that are not UTF-8 are
// skipped.
void push_printable_text(std::string& out, std::string_view source, std::size_t limit);

inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// ASCII only, whatever the locale: protocol names and keys, never a person's text (a
// locale's tolower would change single bytes of UTF-8 in some locales).
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal but for the case of ASCII letters: header names and values, file name endings.
bool ascii_iequal(std::string_view a, std::string_view b);
inline bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first `count` characters of a UTF-8 text: it ends before the byte that starts the
// character after them (a byte 10xxxxxx continues a character; any other starts one).
std::string_view first_chars(std::string_view s, std::size_t count);

}  // namespace kl
