#pragma once
// Invite codes: 7 characters of Crockford's base-32 alphabet, shown as "AB-CDEFG". The first 2
// are the tag, which is the pairing key's kid; the other 5 are the secret, whose ASCII bytes are
// the password of the exchange.
#include <optional>
#include <string>
#include <string_view>

namespace kl::live {

inline constexpr std::string_view code_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct InviteCode {
  std::string tag;
  std::string secret;
  bool operator==(const InviteCode&) const = default;
};

// Reads a code as a person may type it: a space or "-" is skipped wherever it stands, a
// lower-case letter counts as its upper-case one, "I" and "L" as "1" and "O" as "0". Every other
// character must be in the alphabet, and exactly 7 must remain; anything else (a "U", a tab, a
// non-ASCII letter or dash) is no code.
std::optional<InviteCode> parse_code(std::string_view text);

}  // namespace kl::live
