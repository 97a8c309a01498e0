/*
 * Builds the Site that requests are answered from, dropping configured headers that HTTP could not
 * carry and taking the host from the build's base address.
 */
#include "protocol/site.hpp"

#include <string_view>

#include "kl/build_config.hpp"

namespace kl {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view token_marks = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && token_marks.find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  // The unsigned type matters: as negative signed chars, bytes above 127 would compare below 0x20
  // and be refused.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string host_of(std::string_view base_url) {
  auto start = base_url.find("://");
  std::string_view rest = start == std::string_view::npos ? base_url : base_url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is not cut at one.
  if (!rest.empty() && rest.front() != '[') rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

Site make_site(std::filesystem::path root, const std::map<std::string, std::string>& headers) {
  Site site{std::move(root), {}, host_of(build::site_base)};
  for (const auto& [name, value] : headers)
    if (valid_header_name(name) && valid_header_value(value)) site.headers.emplace_back(name, value);
  return site;
}

}  // namespace kl
