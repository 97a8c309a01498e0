#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

TEST(ValidUtf8, Table) {
  // Views, not copies: a truncated sequence is cut from a whole one, so a check that
  // looked past the end of the text would find the rest of it there.
  const std::pair<std::string_view, bool> rows[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC3\xA9t\xC3\xA9", true},                       // é, two bytes each
      {"\xE2\x82\xAC", true},                            // €, three bytes
      {"\xF0\x9F\x98\x80", true},                        // an emoji, four bytes
      {"\xED\x9F\xBF", true},                            // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},                            // U+E000, just above them
      {"\xEF\xBF\xBF", true},                            // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},                        // U+10FFFF, the last code point
      {std::string_view("a\0b", 3), true},               // NUL is a character
      {"\xC0\x80", false},                               // overlong NUL
      {"\xC1\xBF", false},                               // overlong U+007F
      {"\xE0\x80\x80", false},                           // overlong in three bytes
      {"\xE0\x9F\xBF", false},                           // overlong U+07FF
      {"\xF0\x80\x80\x80", false},                       // overlong in four bytes
      {"\xF0\x8F\xBF\xBF", false},                       // overlong U+FFFF
      {"\xED\xA0\x80", false},                           // U+D800, a high surrogate
      {"\xED\xBF\xBF", false},                           // U+DFFF, a low surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", false},               // a surrogate pair written as UTF-8 (CESU-8)
      {"\xF4\x90\x80\x80", false},                       // U+110000, above the last code point
      {"\xF5\x80\x80\x80", false},                       // a lead byte only values above U+10FFFF have
      {"\xF8\x88\x80\x80\x80", false},                   // a five-byte form
      {"\xFF", false},                                   // never a lead byte
      {"\x80", false},                                   // a continuation byte alone
      {std::string_view("a\xC3\xA9", 2), false},         // truncated: a lead byte at the end
      {std::string_view("\xE2\x82\xAC", 2), false},      // truncated three-byte sequence
      {std::string_view("\xF0\x9F\x98\x80", 3), false},  // truncated four-byte sequence
      {"\xE2\x82x", false},                              // a sequence cut by an ASCII byte
      {"\xC3\xA9\xA9", false},                           // one continuation byte too many
  };
  for (const auto& [text, valid] : rows) {
    std::string hex;
    for (unsigned char c : text) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15], hex += ' ';
    EXPECT_EQ(valid_utf8(text), valid) << hex;
  }
}

TEST(AsciiIequal, OnlyAsciiLettersFoldTheirCase) {
  const struct {
    std::string_view a, b;
    bool equal;
  } rows[] = {
      {"", "", true},
      {"Connection", "connection", true},
      {"100-CONTINUE", "100-continue", true},
      {"a.KLSheets", "a.klsheets", true},
      {"inf", "infinity", false},  // a prefix is not equal
      {"infinity", "inf", false},
      {"abc", "abd", false},
      {"@", "`", false},      // the bytes just before 'A' and just after 'Z' less 32
      {"[", "{", false},      // one past 'Z' and one past 'z'
      {"Ã", "Ã©", false},  // É and é: not ASCII, not folded
  };
  for (const auto& r : rows) EXPECT_EQ(ascii_iequal(r.a, r.b), r.equal) << r.a << " / " << r.b;
}

}  // namespace
}  // namespace kl
