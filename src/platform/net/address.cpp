/*
 * Converts IP and socket addresses between text, bytes and the system's sockaddr forms, sorts them
 * into private or public, and looks up host names. An address is held as 16 bytes plus a family
 * flag, so parsing, printing and the range checks share one representation. Both lookups go
 * through one helper, which turns each sockaddr the resolver returns into a SocketAddress. The
 * time-limited lookup changes the calling thread's resolver settings around that helper, so both
 * must run on the same thread.
 */
#include "platform/net/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/wait_place.hpp"

namespace kl::net {

// Bytes 4 to 15 keep their zero default; equality compares all 16, so stray values there would
// make equal IPv4 addresses differ.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  a.v4_ = true;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

// The scope is carried for the socket calls but takes no part in equality.
IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b, std::uint32_t scope) {
  IpAddress a;
  a.v4_ = false;
  a.b_ = b;
  a.scope_ = scope;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, INET6_ADDRSTRLEN less its terminator.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // A string_view need not end in a null, which inet_pton requires, hence the copy.
  std::string s(text);
  // inet_pton's IPv4 form is the strict dotted quad (no octal, no short forms).
  std::array<std::uint8_t, 4> b4{};
  if (::inet_pton(AF_INET, s.c_str(), b4.data()) == 1) return v4(b4);
  std::array<std::uint8_t, 16> b6{};
  if (::inet_pton(AF_INET6, s.c_str(), b6.data()) == 1) return v6(b6);
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> IpAddress::as_v4() const {
  if (v4_) return std::array<std::uint8_t, 4>{b_[0], b_[1], b_[2], b_[3]};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b_.data(), mapped, 12) == 0) return std::array<std::uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::text() const {
  if (ip.is_v4()) return ip.text() + ":" + std::to_string(port);
  return "[" + ip.text() + "]:" + std::to_string(port);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Clearing the whole storage leaves the fields not set below, such as the IPv6 flow information,
  // at zero.
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_scope_id = ip.scope();
  std::memcpy(&a->sin6_addr, ip.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// Gives none for null or a family other than IPv4 and IPv6. The structure is copied out rather
// than read through a cast pointer, and the port is turned to host order.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a.sin_addr, 4);
    return SocketAddress{IpAddress::v4(b), ntohs(a.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(b, a.sin6_scope_id), ntohs(a.sin6_port)};
  }
  return std::nullopt;
}

bool in_private_range(const IpAddress& ip, Loopback loopback) {
  if (auto v4 = ip.as_v4()) {
    auto [a, b, c, d] = *v4;
    (void)c;
    (void)d;
    if (a == 10) return true;
    // The mask keeps the top four bits of the second byte: 172.31 gives 16 and passes, 172.32
    // gives 32 and does not.
    if (a == 172 && (b & 0xF0) == 16) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    // IPv4 and mapped addresses are decided here and never reach the IPv6 tests.
    return loopback == Loopback::counts && a == 127;
  }
  const auto& b = ip.bytes();
  if ((b[0] & 0xFE) == 0xFC) return true;
  // A /10 prefix fixes only the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
  return loopback == Loopback::counts && is_loopback(ip);
}

bool is_loopback(const IpAddress& ip) {
  if (ip.is_v4()) return ip.bytes()[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes() == one;
}

namespace {

Result<std::vector<SocketAddress>> lookup_addresses(const std::string& host, std::uint16_t port) {
  // Asked first because getaddrinfo can block; a refusal returns before any lookup starts.
  if (auto here = wait_allowed_here("a name lookup"); !here) return fail(here.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, so it is read before another call can change it.
    if (rc == EAI_SYSTEM) return fail(std::strerror(errno));
    return fail(::gai_strerror(rc));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = found; p; p = p->ai_next) {
    if (auto a = SocketAddress::from_sockaddr(p->ai_addr)) {
      // No service was passed to getaddrinfo, so the entries come without the caller's port.
      a->port = port;
      out.push_back(*a);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  return lookup_addresses(host, port);
}

Result<std::vector<SocketAddress>> resolve_host_within(const std::string& host, std::uint16_t port,
                                                       std::chrono::seconds per_server) {
  // The resolver's settings are the calling thread's own (`_res`); glibc keeps settings a
  // program changed rather than reloading them, and takes them back up once they match the
  // system's file again. So they are narrowed for this one lookup and given back after it,
  // the pool thread then serving others as before.
  if (::res_init() != 0) return lookup_addresses(host, port);
  // Saved after res_init has filled the settings, and put back below whether the lookup succeeds
  // or fails.
  const int retrans = _res.retrans, retry = _res.retry;
  // The resolver counts in whole seconds, so zero or a negative limit becomes 1.
  _res.retrans = int(std::max<std::chrono::seconds::rep>(1, per_server.count()));
  _res.retry = 1;
  auto found = lookup_addresses(host, port);
  _res.retrans = retrans;
  _res.retry = retry;
  return found;
}

}  // namespace kl::net
