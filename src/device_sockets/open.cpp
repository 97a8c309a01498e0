/*
 * Turns a protocol name, host and optional port into an entry in the socket table. The host is
 * normalised, resolved and classified, and one address is chosen. A private or already allowed
 * address is connected straight away on the calling thread; for another one the person is asked
 * first, and the connect then runs as a new task in the device sockets' share. The result reaches
 * the caller through a callback, which may therefore run before the open returns or later on
 * another thread. The word "broadcast" takes a separate path to a BACnet discovery socket, without
 * lookup or consent.
 */
#include "device_sockets/open.hpp"

#include <chrono>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace kl {

namespace {

constexpr std::string_view not_a_host = "that is not a host name or address";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool is_broadcast_word(std::string_view host) {
  host = trim(host);
  return ascii_iequal(host, "broadcast");
}

// The destination stays empty for TCP and is set for UDP, which is what DeviceSocket::tcp() goes
// by. For UDP nothing is sent here, so success does not show that a device is there.
Result<std::shared_ptr<DeviceSocket>> connect_device(const ProtocolInfo& protocol, const net::SocketAddress& to) {
  using std::chrono::seconds;
  auto socket = std::make_shared<DeviceSocket>(DeviceSocket{protocol.protocol, {}, std::nullopt, false});
  if (protocol.tcp) {
    auto s = net::Socket::connect_tcp(to, seconds(3));
    if (!s) return fail("cannot connect to " + to.text() + ": " + s.error());
    (void)s->set_no_delay(true);
    (void)s->set_write_timeout(seconds(3));
    socket->socket = std::move(*s);
    return socket;
  }
  // The local address must be of the same family as the destination; port 0 lets the system pick a
  // free one.
  auto any = to.ip.is_v4() ? net::IpAddress::v4({0, 0, 0, 0}) : net::IpAddress::v6({});
  auto s = net::Socket::bind_udp({any, 0});
  if (!s) return fail("cannot open a UDP port: " + s.error());
  socket->socket = std::move(*s);
  socket->destination = to;
  return socket;
}

}  // namespace

// The result is also the key for remembered consent, so spellings of one host must meet here: "
// [FE80::1] " becomes "fe80::1". Only the characters and the length are judged, not whether the
// name exists.
Result<std::string> check_device_host(std::string_view host) {
  host = trim(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return fail(std::string(not_a_host));
  std::string out;
  for (char c : host) {
    if (!host_char(c)) return fail(std::string(not_a_host));
    out.push_back(ascii_lower(c));
  }
  return out;
}

DeviceAddress classify_device_addr(const net::IpAddress& ip) {
  // A mapped address reaches its IPv4 form (::ffff:0.0.0.0 is this computer on Linux), so
  // it is judged as that form in every class.
  if (auto v4 = ip.as_v4()) {
    const auto& b = *v4;
    bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool all = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    // The mask covers the whole multicast range, first byte 224 to 239: 239 & 0xF0 is 224, while
    // 240 & 0xF0 is 240.
    if (zero || all || (b[0] & 0xF0) == 224)
      return {DeviceAddressClass::refused, "multicast, broadcast and 0.0.0.0 are not devices"};
  } else {
    const auto& b = ip.bytes();
    bool unspecified = ip == net::IpAddress::v6({});
    if (b[0] == 0xFF || unspecified) return {DeviceAddressClass::refused, "multicast and :: are not devices"};
  }
  if (net::in_private_range(ip, net::Loopback::counts)) return {DeviceAddressClass::private_net, {}};
  return {DeviceAddressClass::other, {}};
}

// The first private address wins even when a public one comes before it, which avoids a needless
// question. Without a private one, the first address that is not refused is returned with
// consent_needed set. When the host is already allowed, the first address that is not refused is
// taken, private or not.
Result<ResolvedDevice> resolve_device(std::string_view host, std::uint16_t port, bool allowed) {
  if (port == 0) return fail("port 0 is not a port");
  auto normal = check_device_host(host);
  if (!normal) return fail(normal.error());
  std::vector<net::SocketAddress> addresses;
  if (auto literal = net::IpAddress::parse(*normal)) {
    addresses.push_back({*literal, port});
  } else {
    auto found = net::resolve_host_within(*normal, port, device_lookup_try);
    if (!found) return fail("cannot find " + *normal + ": " + found.error());
    addresses = std::move(*found);
  }
  // Ends up as the refusal of the last address looked at; this first text survives only when the
  // list is empty.
  std::string pending = "no address";
  std::optional<net::SocketAddress> candidate;
  for (const auto& a : addresses) {
    auto kind = classify_device_addr(a.ip);
    if (kind.kind == DeviceAddressClass::refused) {
      pending = std::string(kind.refusal);
      continue;
    }
    if (kind.kind == DeviceAddressClass::private_net || allowed) return ResolvedDevice{a, false};
    if (!candidate) candidate = a;
  }
  if (candidate) return ResolvedDevice{*candidate, true};
  return fail(pending);
}

// Shows the host as the caller wrote it beside the address it resolved to, so the person can judge
// both.
std::string device_consent_text(std::string_view host_as_written, const net::IpAddress& ip,
                                const ProtocolInfo& protocol) {
  std::string text = "Connect to ";
  push_printable_text(text, host_as_written, 80);
  text += " (" + ip.text() + ") with " + std::string(protocol.consent_name) + "?\n\n";
  text += "This device is not on this computer or a private network. Studio only reads from it and never writes to it.";
  return text;
}

void ask_device_consent(platform::App& app, const std::string& text, std::function<void(bool)> answered) {
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageDialog::Kind::warning;
  dialog.title = "Connect to a device?";
  dialog.message = text;
  dialog.named = {"Connect", "Cancel"};
  // A dialog that fails counts as a no.
  app.message_dialog(dialog, [answered](Result<bool> r) { answered(r.ok() && *r); });
}

Result<std::uint32_t> open_bacnet_discovery(DeviceSocketTable& table) {
  const auto any = net::IpAddress::v4({0, 0, 0, 0});
  auto s = net::Socket::bind_udp({any, 47808});
  // BACnet devices may broadcast their answers to the standard port, so that one is tried first.
  // If it is taken, any free port still receives answers sent directly back to the sender.
  if (!s) s = net::Socket::bind_udp({any, 0});
  if (!s) return fail("cannot open a UDP port: " + s.error());
  // Without this option the system refuses sends to the broadcast address.
  if (auto st = s->set_broadcast(true); !st) return fail("cannot broadcast: " + st.error());
  auto socket = std::make_shared<DeviceSocket>(
      DeviceSocket{DeviceProtocol::bacnet, std::move(*s),
                   net::SocketAddress{net::IpAddress::v4({255, 255, 255, 255}), 47808}, true});
  return table.insert_device_socket(std::move(socket));
}

void open_device_socket(DeviceSocketTable& table, platform::App& app, Runtime& runtime, const OpenRequest& request,
                        std::function<void(Result<std::uint32_t>)> done) {
  const ProtocolInfo* protocol = find_protocol(request.protocol);
  if (!protocol) return done(fail("unknown protocol (modbus, mqtt or bacnet)"));
  if (is_broadcast_word(request.host)) {
    if (protocol->protocol != DeviceProtocol::bacnet) return done(fail("only BACnet discovers devices by broadcast"));
    return done(open_bacnet_discovery(table));
  }
  const std::uint16_t port = request.port.value_or(protocol->default_port);
  // A bad host is not reported here: it leaves allowed false, and resolve_device repeats the check
  // and gives the refusal. Past that point normal is known to hold a value, which the consent
  // callback relies on.
  auto normal = check_device_host(request.host);
  const bool allowed = normal && table.allowed(*normal);
  auto resolved = resolve_device(request.host, port, allowed);
  if (!resolved) return done(fail(resolved.error()));
  // The address is copied, so the connect goes to the one shown in the question, with no second
  // lookup. The table is held by reference and must outlive a pending answer.
  auto connect = [&table, protocol, address = resolved->address] {
    auto socket = connect_device(*protocol, address);
    if (!socket) return Result<std::uint32_t>(fail(socket.error()));
    return table.insert_device_socket(std::move(*socket));
  };
  // Still in the share's place that the lookup took.
  if (!resolved->consent_needed) return done(connect());
  // The panel holds no place while the person decides; the connect takes one again.
  ask_device_consent(app, device_consent_text(request.host, resolved->address.ip, *protocol),
                     [&table, &runtime, host = *normal, connect, done](bool yes) {
                       // A no is not stored, so the next open asks again. A yes is recorded before
                       // the connect, so it is kept even if connecting fails.
                       if (!yes) return done(fail("not_allowed: you did not allow a connection to that device"));
                       table.allow(host);
                       // Answered on the event loop; connecting waits on the network.
                       if (!runtime.spawn_outside(device_socket_share, [connect, done] { done(connect()); }))
                         done(fail(std::string(busy_error)));
                     });
}

}  // namespace kl
