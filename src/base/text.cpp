/*
 * Decodes, checks, filters and cuts text held as raw bytes. One strict UTF-8 decoder serves the
 * validity check and the printable filter, and the extension function relies on that check. The
 * two functions that cut text look only at whether a byte continues a character, so malformed
 * input does not stop them. The cuts return views into the caller's bytes, which must outlive
 * them.
 */
#include "base/text.hpp"

#include "base/names.hpp"

#include <cstdint>

namespace kl {

namespace {

struct CodePoint {
  std::uint32_t value = 0;
  std::size_t size = 0;  // 0: the bytes at that place are not UTF-8
};

// Decodes one character at `i`, which must be below the size. The first byte tells how many
// follow, and each of those adds six bits: E2 82 AC starts as 2, becomes 130, then 0x20AC, with
// size 3.
CodePoint next_code_point(std::string_view s, std::size_t i) {
  auto c = std::uint8_t(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) {
    return {c, 1};
  } else if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + n >= s.size()) return {};
  for (std::size_t k = 1; k <= n; ++k) {
    auto d = std::uint8_t(s[i + k]);
    if ((d & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return {};
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n + 1};
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = next_code_point(s, i);
    if (cp.size == 0) return false;
    i += cp.size;
  }
  return true;
}

void push_printable_text(std::string& out, std::string_view source, std::size_t limit) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < source.size() && kept < limit;) {
    auto cp = next_code_point(source, i);
    if (cp.size == 0) {
      // Stepping a single byte finds a good character that begins right after a broken one.
      ++i;
      continue;
    }
    if (cp.value >= 32 && !(cp.value >= 127 && cp.value <= 159)) {
      out.append(source.substr(i, cp.size));
      ++kept;
    }
    i += cp.size;
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a.tar.GZ" gives "gz"; a name whose only dot comes first has no extension, while "name." gives
// an empty one.
std::optional<std::string> lower_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  if (!valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return ext;
}

// One pass: "%2541" becomes "%41" and is not decoded again. The result may hold a NUL or bytes
// that are not UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view utf8_tail(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t start = s.size() - max;
  while (start < s.size() && (std::uint8_t(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// For "aéb" and a count of 2, the cut falls at byte 3, where "b" starts with two characters
// already counted.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return s.substr(0, i);
  }
  return s;
}

}  // namespace kl
