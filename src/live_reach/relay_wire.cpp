/*
 * Translates between the relay's wire forms and the values the relay client works with, and builds
 * the "relay" session messages that tell the host how the connection stands. Binary frames are one
 * kind byte, a four-byte client id with the high byte first, then the payload; the reader and the
 * builders both rely on this layout and must change together. Text messages are searched for
 * single fields instead of being parsed whole. No state is kept between calls.
 */
#include "live_reach/relay_wire.hpp"

#include <algorithm>
#include <cstdio>

namespace kl {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

live::LiveMessage relay_status(std::vector<std::pair<std::string, live::Value>> members) {
  auto m = live::new_message("relay");
  m.b = live::body_from_pairs(members);
  return m;
}

}  // namespace

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  std::string needle = "\"";
  needle += key;
  needle += "\":";
  auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + needle.size());
  std::size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  rest.remove_prefix(i);
  if (!rest.empty() && rest.front() == '"') {
    auto end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, end - 1));
  }
  // A value that is not a string runs to the next comma or brace and comes back as trimmed text,
  // so {"max_clients": 8} gives "8". With neither found, the rest of the text is taken.
  auto end = rest.find_first_of(",}");
  auto value = rest.substr(0, end);
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return std::string(value);
}

std::string relay_registration(std::string_view ticket) {
  std::string out = R"({"t":"host","ticket":")";
  for (char c : ticket) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += "\"}";
  return out;
}

// Absent, empty, non-numeric and overflowing text all give 0, so a 0 in the ready status can also
// mean that no usable limit was received.
std::uint64_t relay_max_clients(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With n at
    // 1844674407370955161, a final digit of 5 just fits and 6 gives 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// These codes end relay_client for good; after another code it waits and connects again.
bool is_final_relay_close(std::uint16_t code) { return code == 4004 || code == 4005 || code == 4401; }

std::optional<RelayFrame> read_relay_frame(live::ByteView message) {
  if (message.size() < 5) return std::nullopt;
  RelayFrame f;
  f.kind = message[0];
  f.client = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) | (std::uint32_t{message[3]} << 8) |
             message[4];
  // The payload is a view into the message, so the message's bytes must outlive the frame. A
  // message of exactly five bytes has an empty payload.
  f.payload = message.subspan(5);
  return f;
}

namespace {
Bytes relay_head(std::uint8_t kind, std::uint32_t client, std::size_t extra) {
  Bytes out;
  out.reserve(5 + extra);
  out.push_back(kind);
  // Client 258 is written as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(client >> shift));
  return out;
}
}  // namespace

Bytes relay_data_frame(std::uint32_t client, live::ByteView frame) {
  auto out = relay_head(RelayFrame::data, client, frame.size());
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes relay_drop_frame(std::uint32_t client) { return relay_head(RelayFrame::drop, client, 0); }

live::LiveMessage relay_ready(std::string_view room, std::uint64_t max_clients) {
  return relay_status({{"state", "ready"}, {"room", room}, {"max_clients", live::Value::unsigned_int(max_clients)}});
}

live::LiveMessage relay_closing(std::string_view reason) {
  return relay_status({{"state", "closing"}, {"reason", reason}});
}

live::LiveMessage relay_closed(std::uint16_t code, std::string_view reason) {
  return relay_status({{"state", "closed"}, {"code", live::Value::unsigned_int(code)}, {"reason", reason}});
}

// After a failed attempt relay_client sends the form with the error and then the plain one; after
// a lost connection, only the plain one.
live::LiveMessage relay_reconnecting(std::optional<std::string_view> error) {
  if (error) return relay_status({{"state", "reconnecting"}, {"error", *error}});
  return relay_status({{"state", "reconnecting"}});
}

live::LiveMessage relay_stopped() { return relay_status({{"state", "stopped"}}); }

std::chrono::milliseconds next_relay_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, relay_longest_backoff);
}

}  // namespace kl
