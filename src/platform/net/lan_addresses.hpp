#pragma once
// This computer's IPv4 addresses as other computers of the local network may reach them:
// the one list that the live session, its announcements and the render nodes give out.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kl::net {

using Ipv4 = std::array<std::uint8_t, 4>;

// One address as the system lists it, with its interface's state.
struct InterfaceAddress {
  Ipv4 address{};
  bool up = false;
  bool running = false;
};

// Private (10/8, 172.16/12, 192.168/16) before the rest, then by the four bytes in order.
bool lan_address_order(const Ipv4& a, const Ipv4& b);

// The kept addresses of `listed` in that order, each once, as dotted decimal. An interface
// that is not up and running is skipped: an idle container bridge keeps its address while no
// computer can reach it. Loopback (127/8), link-local (169.254/16) and 0.0.0.0 are dropped.
std::vector<std::string> lan_addresses_of(const std::vector<InterfaceAddress>& listed);

// The same over the system's interfaces (getifaddrs), computed anew on every call; empty when
// the system cannot list them.
std::vector<std::string> local_lan_addresses();

}  // namespace kl::net
