/*
 * Classifies addresses and sorts them by a key of family, private range and bytes.
 */
#include "render/addresses.hpp"

#include <algorithm>
#include <tuple>

namespace kl {

bool is_private_address(const net::IpAddress& ip) { return net::in_private_range(ip, net::Loopback::counts); }

bool is_link_local_v6(const net::IpAddress& ip) {
  const auto& b = ip.bytes();
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  return !ip.is_v4() && b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::vector<net::IpAddress> rank_found_addresses(std::vector<net::IpAddress> addresses) {
  auto key = [](const net::IpAddress& ip) {
    const auto& b = ip.bytes();
    bool rfc1918 = ip.is_v4() && (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
    return std::make_tuple(ip.is_v4() ? 0 : 1, rfc1918 ? 0 : 1, std::cref(b));
  };
  std::stable_sort(addresses.begin(), addresses.end(),
                   [&](const net::IpAddress& a, const net::IpAddress& b) { return key(a) < key(b); });
  return addresses;
}

}  // namespace kl
