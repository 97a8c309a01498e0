#pragma once
// Which addresses render nodes deal with, and the order in which an instance's addresses are
// offered to a page.
#include <vector>

#include "platform/net/address.hpp"

namespace kl {

// Private with loopback: IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16; IPv6 ::1,
// fc00::/7, fe80::/10; an IPv4-mapped address judged as its IPv4 address.
bool is_private_address(const net::IpAddress& ip);

// IPv4 before IPv6; among IPv4 the ranges 10/8, 172.16/12 and 192.168/16 before every other
// (loopback and link-local too); then by address. Equal addresses keep their order.
std::vector<net::IpAddress> rank_found_addresses(std::vector<net::IpAddress> addresses);

// IPv6 fe80::/10, which a page cannot use without the zone the announcement does not carry.
bool is_link_local_v6(const net::IpAddress& ip);

}  // namespace kl
