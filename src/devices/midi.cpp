#include "devices/midi.hpp"

namespace kl {

namespace {

constexpr int flag_look_ms = 50;

// MIDI 1.0 message lengths by status byte.
std::size_t message_length(std::uint8_t status) {
  if (status < 0xC0 || (status >= 0xE0 && status <= 0xEF) || status == 0xF2) return 3;
  if (status < 0xE0 || status == 0xF3 || status == 0xF1) return 2;
  return 1;
}

// Time code, timing clock and active sensing never reach a page.
bool ignored(std::uint8_t status) { return status == 0xF1 || status == 0xF8 || status == 0xFE; }

}  // namespace

std::string midi_id(std::int32_t unique) { return "midi:" + std::to_string(static_cast<std::uint32_t>(unique)); }

std::vector<Bytes> MidiCutter::cut(std::span<const std::uint8_t> packet) {
  std::vector<Bytes> out;
  if (in_sysex_) {
    in_sysex_ = packet.empty() || packet.back() != 0xF7;
    return out;
  }
  std::size_t at = 0;
  while (at < packet.size()) {
    const std::uint8_t status = packet[at];
    // A data byte where a status belongs (running status) ends the packet's delivery.
    if (status < 0x80) break;
    if (status == 0xF0) {
      in_sysex_ = packet.back() != 0xF7;
      break;
    }
    const std::size_t length = message_length(status);
    // A message the end of its packet cuts short is dropped: its missing bytes would
    // never arrive as the same message.
    if (at + length > packet.size()) break;
    if (!ignored(status)) out.emplace_back(packet.begin() + at, packet.begin() + at + length);
    at += length;
  }
  return out;
}

void midi_input(MidiHalf& half, const std::string& id, const CloseFlag& flag, std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > 3 || message[0] < 0x80) return;
  const std::uint8_t status = message[0];
  if (status == 0xF0 || status == 0xF7 || status == 0xF8 || status == 0xFE) return;
  half.deliver(id, flag, MidiMessage{Bytes(message.begin(), message.end())});
}

std::vector<MidiPortInfo> midi_sources(MidiBackend& backend) {
  auto listed = backend.sources();
  if (!listed) return {};
  return std::move(*listed);
}

void midi_reader(const std::string& id, const CloseFlag& flag, MidiHalf& half, MidiBackend& backend, OpenReply& reply) {
  auto port = backend.connect(id);
  if (!port) return reply.set_value(port.error());
  reply.set_value(std::nullopt);
  MidiCutter cutter;
  while (!flag->load()) {
    for (const auto& packet : (*port)->wait(flag_look_ms))
      for (const auto& message : cutter.cut(packet)) midi_input(half, id, flag, message);
  }
}

}  // namespace kl
