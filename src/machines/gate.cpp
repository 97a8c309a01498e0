#include "machines/gate.hpp"

#include <zlib.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "kl/build_config.hpp"
#include "platform/http.hpp"

namespace kl::gate {

namespace {

std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint32_t(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return std::uint16_t(n);
}

bool text_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<net::SocketAddress>> resolve(const std::string& host, std::uint16_t port) override {
    return net::resolve_host(host, port);
  }
};

void put_be(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) at[i] = std::uint8_t(value & 0xff);
}

std::string secret_mask(std::string_view secret) {
  constexpr std::string_view placeholder = "{{key}}";
  // Braces fence the placeholder off from what stands around it: a key without them that
  // is more than a part of "key" cannot be spelled again by the mask and its neighbours.
  if (secret.find_first_of("{}") == std::string_view::npos &&
      placeholder.substr(2, 3).find(secret) == std::string_view::npos)
    return std::string(placeholder);
  for (char b : {'*', '#', ' '})
    if (secret.find(b) == std::string_view::npos) return std::string(placeholder.size(), b);
  // A key a header can carry holds no control character.
  return std::string(placeholder.size(), '\x01');
}

std::string over_cap() { return "network: the answer is larger than " + std::to_string(answer_cap) + " bytes"; }

// A zlib stream starts with a header whose first byte names deflate and whose two bytes
// are a multiple of 31; "deflate" answers without one are raw deflate all the same.
bool zlib_wrapped(std::span<const std::uint8_t> in) {
  return in.size() >= 2 && (in[0] & 0x0f) == Z_DEFLATED && (unsigned(in[0]) << 8 | in[1]) % 31 == 0;
}

// One coding taken off, never more than the answer cap of output, however small the input.
Result<Bytes> inflated(std::span<const std::uint8_t> in, std::string_view coding) {
  if (in.empty()) return Bytes{};
  const bool gzip = coding != "deflate";
  const int window = gzip ? 16 + MAX_WBITS : zlib_wrapped(in) ? MAX_WBITS : -MAX_WBITS;
  z_stream z{};
  if (inflateInit2(&z, window) != Z_OK) return fail("network: cannot read the answer's " + std::string(coding));
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> ends(&z, inflateEnd);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  Bytes out;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    if (out.size() > answer_cap) return fail(over_cap());
    if (rc == Z_STREAM_END && z.avail_in == 0) return out;
    // Members of a gzip answer follow one another; whatever came after would reach the
    // page still coded.
    if (rc == Z_STREAM_END && gzip && inflateReset(&z) == Z_OK) continue;
    if (rc != Z_OK) return fail("network: the answer's " + std::string(coding) + " coding is broken");
  }
}

// The codings a header names, first applied first; identity and chunked leave the bytes alone.
std::vector<std::string> codings_in(const platform::HttpReply& reply, std::string_view header) {
  std::vector<std::string> out;
  for (const auto& [name, value] : reply.headers) {
    if (name != header) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = std::min(rest.find(','), rest.size());
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      std::string lowered = ascii_lower(token);
      if (!lowered.empty() && lowered != "identity" && lowered != "chunked") out.push_back(std::move(lowered));
    }
  }
  return out;
}

std::string cannot_search(std::string_view coding) {
  return "network: the answer came in the " + std::string(coding) +
         " coding, which cannot be searched for the machine's key";
}

// The body as the host meant it, so that the key can be found in it: a host may code an
// answer although it was asked for none, and a page can undo any coding it knows.
Result<Bytes> plain_body(Bytes body, const platform::HttpReply& reply) {
  // Whether libcurl takes a transfer coding other than chunked off depends on its version:
  // the bytes could be either, so such an answer is refused (hosts hardly ever send one).
  if (auto transfer = codings_in(reply, "transfer-encoding"); !transfer.empty())
    return fail(cannot_search(transfer.front() + " transfer"));
  auto codings = codings_in(reply, "content-encoding");
  constexpr std::size_t most_codings = 4;
  if (codings.size() > most_codings) return fail("network: the answer is coded more than 4 times over");
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    if (*coding == "x-gzip") *coding = "gzip";
    if (*coding != "gzip" && *coding != "deflate") return fail(cannot_search(*coding));
    auto decoded = inflated(body, *coding);
    if (!decoded) return fail(decoded.error());
    body = std::move(*decoded);
  }
  return body;
}

}  // namespace

std::string without_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::string mask = secret_mask(secret);
  std::string out;
  std::size_t at = 0;
  // memmem takes linear time, whatever the answer repeats of the key's first bytes.
  while (const void* found = ::memmem(text.data() + at, text.size() - at, secret.data(), secret.size())) {
    const auto hit = std::size_t(static_cast<const char*>(found) - text.data());
    out.append(text, at, hit - at).append(mask);
    at = hit + secret.size();
  }
  return out.append(text.substr(at));
}

Status require_suite(bool suite_mode) {
  if (!suite_mode) return fail("off: not the suite");
  return ok_status();
}

Result<Authority> parse_authority(std::string_view authority) {
  Authority out;
  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view before = authority.substr(0, colon);
    // "a]:…" without an opening bracket: the colon belongs to the host.
    const bool separates = !(before.ends_with(']') && !authority.starts_with('['));
    if (separates) {
      auto port = decimal_port(authority.substr(colon + 1));
      if (!port) return fail("bad port");
      out.port = *port;
      out.port_given = true;
      host = before;
    }
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty() || out.port == 0) return fail("bad address");
  out.host = std::string(host);
  return out;
}

Result<GateUrl> parse_gate_url(std::string_view url) {
  if (!url.starts_with("http://")) return fail("not_allowed: plain http to a local machine only");
  const std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("not_allowed: no path");
  auto authority = parse_authority(rest.substr(0, slash));
  if (!authority) return fail(authority.error());
  return GateUrl{std::move(*authority), std::string(rest.substr(slash))};
}

bool is_lan_address(const net::IpAddress& ip) {
  // A mapped address would let an IPv6 literal stand for an IPv4 one; the rule takes neither.
  if (!ip.is_v4() && ip.as_v4()) return false;
  return net::in_private_range(ip, net::Loopback::excluded);
}

Resolver& system_resolver() {
  static SystemResolver resolver;
  return resolver;
}

Result<net::SocketAddress> lan_address(Resolver& resolver, const Authority& authority) {
  auto found = resolver.resolve(authority.host, authority.port);
  if (!found) return fail("network: cannot find " + authority.host + ": " + found.error());
  bool all_lan = !found->empty();
  for (const auto& a : *found) all_lan = all_lan && is_lan_address(a.ip);
  if (!all_lan) return fail("not_allowed: that is not an address on your local network");
  net::SocketAddress chosen = found->front();
  chosen.port = authority.port;
  return chosen;
}

std::string gate_user_agent() { return std::string("Korvelin-desktop/") + build::version; }

Result<Bytes> gate_exchange(const GateRequest& request) {
  platform::HttpRequest http;
  http.method = request.method;
  const std::string host = request.to.ip.is_v4() ? request.to.ip.text() : "[" + request.to.ip.text() + "]";
  http.url = "http://" + host + ":" + std::to_string(request.to.port) + request.path;
  for (const auto& [name, value] : request.headers) http = platform::set_request_header(std::move(http), name, value);
  // The key is masked in the bytes as the host meant them: asked for uncoded, and decoded
  // below when a host codes them all the same.
  if (!request.withheld.empty()) http = platform::set_request_header(std::move(http), "Accept-Encoding", "identity");

  platform::HttpClientOptions options;
  options.user_agent = gate_user_agent();
  options.total_timeout = request.timeout;
  // Only the whole exchange's bound may speak: an idle bound of the same length would race
  // it on a silent peer, and the same peer would get one text or the other.
  options.timeout = 2 * request.timeout;
  options.cancelled = [stop = request.stop] { return stop.stop_requested(); };
  options.body_cap = answer_cap;
  options.direct = true;
  options.only_given_headers = true;
  const platform::HttpClient client(std::move(options));
  auto reply = request.method == "GET" ? client.send(http) : platform::send_request_bytes(client, http, request.body);
  if (!reply) return fail("network: " + reply.error());
  if (reply->body_over_cap) return fail(over_cap());

  // A host may hand back what it was sent (an echo, an error page quoting the request):
  // the key goes in, never out.
  auto shown = [&](std::string_view text) { return without_secret(text, request.withheld); };
  nlohmann::json headers = nlohmann::json::object();
  if (const std::string* type = reply->header("content-type"); type && text_value(*type))
    headers["content-type"] = shown(*type);
  auto header_bytes = platform::json_payload_bytes(headers);
  if (!header_bytes) return fail("network: " + header_bytes.error());

  std::string masked_body;
  std::span<const std::uint8_t> body = reply->body;
  if (!request.withheld.empty()) {
    auto plain = plain_body(std::move(reply->body), *reply);
    if (!plain) return fail(plain.error());
    masked_body = shown({reinterpret_cast<const char*>(plain->data()), plain->size()});
    body = {reinterpret_cast<const std::uint8_t*>(masked_body.data()), masked_body.size()};
  }
  Bytes frame(6 + header_bytes->size() + body.size());
  put_be(frame.data(), std::uint32_t(reply->status), 2);
  put_be(frame.data() + 2, std::uint32_t(header_bytes->size()), 4);
  std::memcpy(frame.data() + 6, header_bytes->data(), header_bytes->size());
  if (!body.empty()) std::memcpy(frame.data() + 6 + header_bytes->size(), body.data(), body.size());
  return frame;
}

}  // namespace kl::gate
