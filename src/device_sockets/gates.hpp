#pragma once
// What a reading client of each protocol may send: the refusal text of the first rule a
// send breaks, or none when every byte may go out.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kl {

using Refusal = std::optional<std::string_view>;

inline constexpr std::size_t max_send_bytes = 65536;

// One Modbus TCP request of the four read functions.
Refusal modbus_gate(std::span<const std::uint8_t> frame);
// Whole MQTT 3.1.1 packets of a subscriber that never publishes, back to back.
Refusal mqtt_gate(std::span<const std::uint8_t> bytes);
// One BACnet/IP packet: Who-Is, or a non-segmented ReadProperty; on the discovery
// broadcast Who-Is alone.
Refusal bacnet_gate(std::span<const std::uint8_t> packet, bool discovery);

}  // namespace kl
