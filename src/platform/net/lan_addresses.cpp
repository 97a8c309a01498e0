/*
 * Lists this computer's IPv4 addresses as text, likely LAN ones first. The system's interface list
 * is reduced to plain entries, which a separate function filters, sorts, strips of duplicates and
 * prints, so that part works on any given list without touching the system.
 */
#include "platform/net/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace kl::net {

namespace {

bool rfc1918(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Drops loopback, link-local and the unset address 0.0.0.0.
bool kept(const Ipv4& a) {
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return a != Ipv4{0, 0, 0, 0};
}

std::string dotted(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace

bool lan_address_order(const Ipv4& a, const Ipv4& b) {
  // Private first: its class sorts as 0.
  return std::make_tuple(!rfc1918(a), a) < std::make_tuple(!rfc1918(b), b);
}

std::vector<std::string> lan_addresses_of(const std::vector<InterfaceAddress>& listed) {
  std::vector<Ipv4> addresses;
  for (const auto& entry : listed)
    if (entry.up && entry.running && kept(entry.address)) addresses.push_back(entry.address);
  std::sort(addresses.begin(), addresses.end(), lan_address_order);
  // std::unique removes only neighbouring equals, so the sort must come first.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(dotted(a));
  return out;
}

std::vector<std::string> local_lan_addresses() {
  ifaddrs* list = nullptr;
  // A failure looks the same to the caller as having no addresses.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> listed;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    // s_addr is in network order, so its bytes copy straight into dotted order.
    std::memcpy(entry.address.data(), &sin->sin_addr.s_addr, 4);
    entry.up = (at->ifa_flags & IFF_UP) != 0;
    entry.running = (at->ifa_flags & IFF_RUNNING) != 0;
    listed.push_back(entry);
  }
  ::freeifaddrs(list);
  return lan_addresses_of(listed);
}

}  // namespace kl::net
