#pragma once
// What the relay client says and reads: the registration, the relay's texts, its binary
// frames, and the "relay" status messages the host's pages see. No socket here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "live/byte_view.hpp"
#include "live/msg/envelope.hpp"

namespace kl {

// A plain text search, not a JSON reader: the first `"key":` anywhere (no blank before the
// colon) decides. A quoted value runs to the next quote with escapes left as they are; any
// other value runs to the first "," or "}", trimmed.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// The first text on a new relay connection.
std::string relay_registration(std::string_view ticket);

// The text that asks the relay to end the room, written exactly so.
inline constexpr std::string_view relay_end_text = R"({"t":"end"})";

// `max_clients` as the relay wrote it: an optional "+" and decimal digits; anything else is 0.
std::uint64_t relay_max_clients(const std::optional<std::string>& text);

// Close codes after which the relay is not tried again.
bool is_final_relay_close(std::uint16_t code);

struct RelayFrame {
  enum Kind : std::uint8_t { data = 0, joined = 1, left = 2, drop = 2 };
  std::uint8_t kind = 0;
  std::uint32_t client = 0;
  live::ByteView payload;
};

// A binary message from the relay; none when shorter than its 5-byte head.
std::optional<RelayFrame> read_relay_frame(live::ByteView message);
// [0][client][frame] and [2][client].
Bytes relay_data_frame(std::uint32_t client, live::ByteView frame);
Bytes relay_drop_frame(std::uint32_t client);

// The "relay" status messages, members in their fixed order.
live::LiveMessage relay_ready(std::string_view room, std::uint64_t max_clients);
live::LiveMessage relay_closing(std::string_view reason);
live::LiveMessage relay_closed(std::uint16_t code, std::string_view reason);
live::LiveMessage relay_reconnecting(std::optional<std::string_view> error);
live::LiveMessage relay_stopped();

// The wait after a failed or lost connection, then doubled up to 30 s.
inline constexpr std::chrono::milliseconds relay_first_backoff{500};
inline constexpr std::chrono::milliseconds relay_longest_backoff{30000};
std::chrono::milliseconds next_relay_backoff(std::chrono::milliseconds delay);

}  // namespace kl
