/*
 * Decides whether outgoing bytes may be sent, from their headers alone and without shared state.
 * Each gate checks its rules in order and returns the text of the first one broken, or nothing
 * when the bytes may go. The order matters, because the size checks come before the indexed reads
 * that rely on them. The MQTT gate judges every packet in the buffer, so one refused packet holds
 * back the whole send.
 */
#include "device_sockets/gates.hpp"

#include <algorithm>
#include <iterator>

namespace kl {

namespace {

// Big-endian, with no bounds check: the caller must know that at + 1 is inside. Bytes 0x01 0x2C
// give 300.
unsigned be16(std::span<const std::uint8_t> b, std::size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }

constexpr std::string_view cut_off = "cut-off packet";
constexpr std::string_view bad_flags = "bad flags in the packet header";
constexpr std::string_view read_length =
    "a read request's length field is exactly 6 (unit, function, address and count)";

// The CONNECT rules, in the order they are judged; `body` starts after the remaining length.
Refusal connect_rules(std::span<const std::uint8_t> body, unsigned flags) {
  static constexpr std::uint8_t level_4[] = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  // Ten bytes are the protocol name, level, flags and keep-alive; the size test also makes the
  // read of body[7] below valid.
  if (body.size() < 10 || !std::equal(std::begin(level_4), std::end(level_4), body.begin()))
    return "CONNECT must be MQTT 3.1.1";
  auto connect_flags = body[7];
  if (connect_flags & 0x01) return "CONNECT reserved flag is set";
  if (connect_flags & 0x04)
    return "CONNECT with a will message is refused: a will is a publish, and Studio never publishes";
  if (flags != 0) return bad_flags;
  return std::nullopt;
}

Refusal packet_rules(unsigned type, unsigned flags, std::span<const std::uint8_t> body) {
  switch (type) {
    case 1:
      return connect_rules(body, flags);
    case 4:
    case 12:
    case 14:
      if (flags != 0) return bad_flags;
      return std::nullopt;
    // SUBSCRIBE and UNSUBSCRIBE carry the fixed header flags 0010 in MQTT 3.1.1, unlike the
    // acknowledgement, ping and disconnect above.
    case 8:
    case 10:
      if (flags != 2) return bad_flags;
      return std::nullopt;
    case 3:
      return "PUBLISH is never sent: Studio only reads";
    default:
      return "not a packet a subscriber sends";
  }
}

}  // namespace

Refusal modbus_gate(std::span<const std::uint8_t> f) {
  if (f.size() < 8 || f.size() > 260) return "not a Modbus TCP frame";
  if (f[2] != 0 || f[3] != 0) return "protocol id is not 0";
  auto length = be16(f, 4);
  // The field counts what follows the first six bytes, so a 12-byte read request carries 6.
  if (length < 2 || length + 6 != f.size()) return "the length field does not match the frame";
  if (f[7] < 1 || f[7] > 4)
    return "only the four Modbus reads (functions 1 to 4) are sent: Studio never writes to a device";
  // A read is unit, function, address and count: six bytes. Anything more would ride along
  // to a device or gateway that frames by function code, a whole write frame included.
  if (length != 6) return read_length;
  return std::nullopt;
}

Refusal mqtt_gate(std::span<const std::uint8_t> b) {
  if (b.empty()) return "nothing to send, or too much";
  std::size_t at = 0;
  while (at < b.size()) {
    unsigned header = b[at];
    std::size_t i = at + 1;
    std::size_t remaining = 0;
    for (int k = 0;; ++k) {
      if (i >= b.size()) return cut_off;
      std::uint8_t digit = b[i++];
      // Seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + (2 << 7) = 321.
      remaining |= std::size_t(digit & 0x7F) << (7 * k);
      if (!(digit & 0x80)) break;
      if (k == 3) return "bad remaining length";
    }
    // Subtracting cannot wrap, as i is at most b.size() here.
    if (remaining > b.size() - i) return cut_off;
    if (auto refused = packet_rules(header >> 4, header & 0x0F, b.subspan(i, remaining))) return refused;
    at = i + remaining;
  }
  return std::nullopt;
}

Refusal bacnet_gate(std::span<const std::uint8_t> p, bool discovery) {
  if (p.size() < 8 || p.size() > 1497) return "not a BACnet/IP packet";
  if (p[0] != 0x81 || be16(p, 2) != p.size()) return "not BACnet/IP (BVLC header)";
  if (p[1] != 0x0A && p[1] != 0x0B) return "only original unicast and broadcast messages are sent";
  if (p[4] != 0x01) return "unknown NPDU version";
  auto control = p[5];
  if (control & 0x80) return "network-layer messages are never sent";
  std::size_t at = 6;
  const bool destination = control & 0x20;
  if (destination) {
    if (p.size() < 9) return "cut-off NPDU";
    // Skips the two network bytes, the length byte and the address: a length of 0 puts the next
    // field at 9.
    at = 9 + std::size_t(p[8]);
  }
  if (control & 0x08) {
    // This only guards the length byte; an address running past the end is caught by the check for
    // application data.
    if (at + 2 >= p.size()) return "cut-off NPDU";
    at += 3 + std::size_t(p[at + 2]);
  }
  // The hop count follows both addresses and exists only with a destination.
  if (destination) at += 1;  // hop count
  if (at >= p.size()) return "no application data";
  auto apdu = p.subspan(at);
  // Every byte a rule reads is looked at only when the APDU holds it: a short APDU gets
  // the refusal of the socket, never a read past the packet.
  const unsigned type = apdu[0] >> 4;
  if (type == 1 && apdu.size() >= 2 && apdu[1] == 8) return std::nullopt;
  if (discovery) return "only Who-Is goes out on the discovery broadcast";
  // With type 0 the first byte is below 16, so above 7 means the segmented bit is set: 0x02
  // passes, 0x08 does not.
  if (type == 0 && apdu[0] > 7) return "segmented requests are not sent";
  if (type == 0 && apdu.size() >= 4 && apdu[3] == 12) return std::nullopt;
  return "only Who-Is and ReadProperty are sent: Studio never writes to a device";
}

}  // namespace kl
