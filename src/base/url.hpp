#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kl {

struct ParsedUrl {
  std::string scheme;         // lower case
  std::string host;           // lower case for http(s); may be empty
  std::string text;           // the normalised serialization
  bool has_userinfo = false;  // "user@" or "user:password@" before the host
};

// An absolute URL, or none.
std::optional<ParsedUrl> parse_url(std::string_view text);

// One of the shell's own pages: blob, data, about and the app scheme.
bool is_internal_url(const ParsedUrl& url);

}  // namespace kl
