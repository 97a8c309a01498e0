/*
 * Moves bytes between a caller and an open device socket. Both directions look the id up first and
 * hold the shared pointer until they return, so a removal on another thread cannot destroy the
 * socket under them. A send must pass its protocol's gate before it reaches the network, while a
 * receive splits into a stream or a datagram path. A failed send or an ended stream removes the
 * entry, so later calls with that id are refused; a receive time-out or a datagram receive error
 * leaves it in place.
 */
#include "device_sockets/exchange.hpp"

#include <chrono>

#include "device_sockets/gates.hpp"
#include "device_sockets/open.hpp"

namespace kl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t tcp_read_size = 65536;
constexpr std::size_t max_receive = 262144;
constexpr std::size_t udp_datagram_size = 1500;

Refusal gate_of(const DeviceSocket& s, std::span<const std::uint8_t> bytes) {
  switch (s.protocol) {
    case DeviceProtocol::modbus:
      return modbus_gate(bytes);
    case DeviceProtocol::mqtt:
      return mqtt_gate(bytes);
    case DeviceProtocol::bacnet:
      return bacnet_gate(bytes, s.discovery);
  }
  return "not a device socket";
}

Result<Bytes> receive_stream(DeviceSocketTable& table, std::uint32_t id, const DeviceSocket& s, milliseconds wait) {
  Bytes out(tcp_read_size);
  (void)s.socket.set_read_timeout(wait);
  auto first = s.socket.read(out);
  if (!first.ok() && first.timed_out()) return Bytes{};
  if (!first.ok()) {
    table.remove_device_socket(id);
    return fail("connection lost: " + first.text());
  }
  if (first.n == 0) {
    table.remove_device_socket(id);
    return fail("the device closed the connection");
  }
  std::size_t have = first.n;
  // Whatever else is waiting already comes along; a close or failure shows next time.
  if (s.socket.set_nonblocking(true)) {
    while (have < max_receive) {
      // Growth stops at the cap: with 250000 bytes held, room is 12144, so the buffer ends at
      // exactly 262144.
      std::size_t room = std::min(tcp_read_size, max_receive - have);
      out.resize(have + room);
      auto more = s.socket.read(std::span(out).subspan(have, room));
      if (!more.ok() || more.n == 0) break;
      have += more.n;
    }
    (void)s.socket.set_nonblocking(false);
  }
  out.resize(have);
  return out;
}

// A broadcast has no single expected sender, so discovery keeps replies from private or loopback
// addresses. Otherwise only the IP is compared, so a reply from another port of the same device is
// kept.
bool keeps_datagram_from(const DeviceSocket& s, const net::SocketAddress& sender) {
  if (s.discovery) {
    auto kind = classify_device_addr(sender.ip);
    return kind.kind == DeviceAddressClass::private_net;
  }
  return sender.ip == s.destination->ip;
}

Result<Bytes> receive_datagram(const DeviceSocket& s, milliseconds wait) {
  // The deadline is fixed once, so datagrams dropped from other senders cannot lengthen the wait.
  const auto deadline = Clock::now() + wait;
  Bytes buf(udp_datagram_size);
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would give 0 and end the wait
    // early.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return Bytes{};
    (void)s.socket.set_read_timeout(left);
    net::SocketAddress sender{};
    auto got = s.socket.receive_from(buf, sender);
    if (!got.ok() && got.timed_out()) return Bytes{};
    if (!got.ok()) return fail("receive failed: " + got.text());
    if (!keeps_datagram_from(s, sender)) continue;
    buf.resize(got.n);
    return buf;
  }
}

}  // namespace

Status send_to_device(DeviceSocketTable& table, std::uint32_t id, std::span<const std::uint8_t> bytes) {
  auto found = table.find_device_socket(id);
  if (!found) return fail(found.error());
  const DeviceSocket& s = **found;
  if (bytes.size() > max_send_bytes) return fail("too much in one send");
  if (auto refused = gate_of(s, bytes)) return fail(std::string(*refused));
  auto sent = s.tcp() ? s.socket.write_all(bytes) : s.socket.send_to(bytes, *s.destination);
  // A failed write may leave part of a frame on a stream, so the connection is not reused.
  if (!sent.ok()) {
    table.remove_device_socket(id);
    return fail("send failed, connection closed: " + sent.text());
  }
  return ok_status();
}

milliseconds receive_wait(std::optional<std::uint64_t> wait_ms) {
  if (!wait_ms) return milliseconds(1000);
  // A wait of 0 would make the datagram path return before it reads at all; 1 ms still picks up
  // what is already queued.
  if (*wait_ms == 0) return milliseconds(1);
  return milliseconds(std::min<std::uint64_t>(*wait_ms, 5000));
}

Result<Bytes> receive_from_device(DeviceSocketTable& table, std::uint32_t id, milliseconds wait) {
  auto found = table.find_device_socket(id);
  if (!found) return fail(found.error());
  const DeviceSocket& s = **found;
  return s.tcp() ? receive_stream(table, id, s, wait) : receive_datagram(s, wait);
}

}  // namespace kl
