#pragma once
// What the app scheme serves: the site root and the extra response headers from shell.json.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kl {

struct Site {
  std::filesystem::path root;
  // One entry per name, in ascending byte order of the names; only names and values that
  // HTTP can carry (the others are dropped when the site is made).
  std::vector<std::pair<std::string, std::string>> headers;
  // The website's host name, which the shell's word lists show ("Sign in to {host}").
  std::string website_host;
};

// The host of a base address such as "https://korvelin.app" (no port, no path).
std::string host_of(std::string_view base_url);

// The configured headers arrive as a JSON object, so a name appears once; the map gives
// the byte order of names that every answer writes them in. The website is the build's.
Site make_site(std::filesystem::path root, const std::map<std::string, std::string>& headers);

// A header name is an HTTP token; a value holds visible ASCII, blanks, tabs and bytes
// above 127, and no line breaks or other control characters.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace kl
