/*
 * Decides from the text alone whether a page's join transport may use an address; nothing is
 * resolved or connected. Both URL checks cut off fixed parts and then test what remains character
 * by character, so a partial match is refused. The decimal reader serves the port here and the
 * transport id of the send command.
 */
#include "live_pages/addresses.hpp"

#include <string>

#include "base/text.hpp"
#include "platform/net/address.hpp"

namespace kl {

namespace {

constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool lan_host(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  if (host.front() == '[') {
    // At least three characters leave something between the brackets, so the substr below never
    // gets an empty or wrapped length.
    if (host.size() < 3 || host.back() != ']') return false;
    auto ip = net::IpAddress::parse(host.substr(1, host.size() - 2));
    return ip && !ip->is_v4();
  }
  for (char c : host)
    if (!host_char(c)) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, so n never wraps. At n = 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool is_lan_live_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://", tail = "/live";
  if (!starts_with(url, scheme) || url.size() < 10 || !url.ends_with(tail)) return false;
  const auto middle = url.substr(scheme.size(), url.size() - scheme.size() - tail.size());
  // The last colon is the port's, since a bracketed IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const auto colon = middle.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto port = plain_decimal(middle.substr(colon + 1));
  return lan_host(middle.substr(0, colon)) && port && *port >= 1 && *port <= 65535;
}

bool check_relay_url(std::string_view url, std::string_view website_base, std::string_view role) {
  std::string origin;
  if (starts_with(website_base, "https://"))
    origin = "wss://" + std::string(website_base.substr(8));
  else if (starts_with(website_base, "http://"))
    origin = "ws://" + std::string(website_base.substr(7));
  else
    return false;
  // The base must come without a trailing slash, because the path is joined straight onto it. The
  // slash after the role keeps a longer role name from matching.
  const std::string prefix = origin + "/live/relay/" + std::string(role) + "/";
  if (!starts_with(url, prefix)) return false;
  const auto room = url.substr(prefix.size());
  if (room.size() != 8) return false;
  for (char c : room)
    if (crockford.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace kl
