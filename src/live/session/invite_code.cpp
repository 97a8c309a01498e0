/*
 * Turns typed text into a tag and a secret in one pass, normalising each character before it is
 * checked against the alphabet.
 */
#include "live/session/invite_code.hpp"

namespace kl::live {

std::optional<InviteCode> parse_code(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Runs after upper-casing, so a typed "l" becomes "1" as well.
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (code_alphabet.find(c) == std::string_view::npos) return std::nullopt;
    // Past 7 it is no code whatever follows.
    if (chars.size() == 7) return std::nullopt;
    chars += c;
  }
  if (chars.size() != 7) return std::nullopt;
  return InviteCode{chars.substr(0, 2), chars.substr(2)};
}

}  // namespace kl::live
