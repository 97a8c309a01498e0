#pragma once
// What the LAN gates share: the authority of a gate URL, the local-network address rule,
// one resolution per request, and the exchange with the one address that passed.
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/net/address.hpp"

namespace kl::gate {

// "off: not the suite" outside suite mode.
Status require_suite(bool suite_mode);

struct Authority {
  std::string host;  // as written, without its square brackets
  std::uint16_t port = 80;
  bool port_given = false;
};

// Host and port of an authority: the last ":" separates them unless it sits after a "]"
// that closes an unbracketed text; "+"-led decimal ports; "bad port", "bad address".
Result<Authority> parse_authority(std::string_view authority);

struct GateUrl {
  Authority authority;
  std::string path;  // from the first "/" to the end, query included
};

// "http://" (exact), an authority and a path.
Result<GateUrl> parse_gate_url(std::string_view url);

// IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7 and fe80::/10. Never
// loopback, never an IPv4-mapped IPv6 address.
bool is_lan_address(const net::IpAddress& ip);

// The name resolver the gates ask, once per request.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // In the resolver's order; a literal address gives itself. The error is the resolver's text.
  virtual Result<std::vector<net::SocketAddress>> resolve(const std::string& host, std::uint16_t port) = 0;
};

// getaddrinfo.
Resolver& system_resolver();

// The first resolved address, when every one passes the LAN rule; the gates' texts.
Result<net::SocketAddress> lan_address(Resolver& resolver, const Authority& authority);

inline constexpr std::uint64_t answer_cap = 8ull * 1024 * 1024;

struct GateRequest {
  std::string method = "GET";
  net::SocketAddress to;
  std::string path;
  // Host first, then the rest, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::span<const std::uint8_t> body;
  // The whole exchange's bound, however the peer spaces its bytes.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Asked for at quit: the exchange ends within about a second, as cancelled.
  std::stop_token stop;
  // Bytes the page must never see (a machine's key): masked wherever the answer holds them.
  std::string withheld;
};

// "Korvelin-desktop/" and the build's version.
std::string gate_user_agent();

// `text` with every occurrence of `secret` masked, left to right: by "{{key}}", the
// placeholder the page wrote, unless the mask and the bytes around it could spell the key
// again (a key with a brace in it, or one of "k", "e", "y", "ke", "ey", "key"); then by
// seven of a byte the key lacks. The result never holds the key.
std::string without_secret(std::string_view text, std::string_view secret);

// One exchange with a new client straight to `to` (never a proxy, nothing resolved, no
// redirect followed): the framed answer, whatever the status, with at most the content
// type in its header object; "network: …" for a transport failure, the time-out, the stop
// or a body over 8 MiB. `withheld` is masked in the content type and the body before the
// frame is made; a request that withholds a key asks for an uncoded answer, and a body the
// host coded all the same (gzip or deflate) is decoded first, to 8 MiB at most; any other
// content coding, and any transfer coding but chunked, is refused with "network: …".
Result<Bytes> gate_exchange(const GateRequest& request);

}  // namespace kl::gate
