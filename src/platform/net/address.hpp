#pragma once
// IP addresses as values, the private-range rules that the network gates judge them by,
// and the system's name resolver.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace kl::net {

class IpAddress {
 public:
  static IpAddress v4(std::array<std::uint8_t, 4> b);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b, std::uint32_t scope = 0);
  // A dotted-quad IPv4 or a textual IPv6 address (no brackets, no zone), else none.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  // The IPv4 address itself, or the one an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries.
  std::optional<std::array<std::uint8_t, 4>> as_v4() const;
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }  // IPv4 in the first 4
  std::uint32_t scope() const { return scope_; }
  // The standard text form: dotted quad, or compressed IPv6 without brackets or zone.
  std::string text() const;
  bool operator==(const IpAddress& o) const { return v4_ == o.v4_ && b_ == o.b_; }

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> b_{};
  std::uint32_t scope_ = 0;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:502", "[fe80::1]:502".
  std::string text() const;
  // Fills `out` for the system's calls; answers its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);
};

// The private ranges: IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7 and
// fe80::/10; with `Loopback::counts` also 127/8 and ::1. An IPv4-mapped IPv6 address is
// judged as its IPv4 address.
enum class Loopback { counts, excluded };
bool in_private_range(const IpAddress& ip, Loopback loopback);

// IPv4 127/8 or IPv6 ::1.
bool is_loopback(const IpAddress& ip);

// The system resolver's addresses for host and port, in its order (one per address); a
// literal address gives itself. The error is the resolver's own text.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port);
// As `resolve_host`, with one try at each DNS server and at most `per_server` for the first
// (the system gives later servers a share of it), whatever the system's own settings ask:
// a silent server ends the lookup within about one and a half times `per_server`. Names
// that the hosts file or another name service gives are bounded by those.
Result<std::vector<SocketAddress>> resolve_host_within(const std::string& host, std::uint16_t port,
                                                       std::chrono::seconds per_server);

}  // namespace kl::net
