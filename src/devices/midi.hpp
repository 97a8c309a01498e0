#pragma once
// MIDI sources: their ids, the cutting of a packet into messages, what reaches the
// queues, and the port thread. The backend interface is what the port thread needs of
// the ALSA sequencer, so tests can stand in for a kernel.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "devices/device_table.hpp"
#include "devices/open.hpp"

namespace kl {

struct MidiPortInfo {
  std::string id;
  std::string name;
};

// A source connected to our input port; disconnected and closed when destroyed.
class MidiPort {
 public:
  virtual ~MidiPort() = default;
  // Waits at most `timeout_ms` and gives the packets that arrived, each the bytes of one
  // event.
  virtual std::vector<Bytes> wait(int timeout_ms) = 0;
};

class MidiBackend {
 public:
  virtual ~MidiBackend() = default;
  // None when no sequencer client can be made.
  virtual std::optional<std::vector<MidiPortInfo>> sources() = 0;
  // The error is the whole answer of the open ("failed: …" or "gone: …").
  virtual Result<std::unique_ptr<MidiPort>> connect(const std::string& id) = 0;
};

// The ALSA sequencer: a client and an input port named "Korvelin Studio".
std::shared_ptr<MidiBackend> alsa_midi_backend();

inline constexpr const char* midi_client_name = "Korvelin Studio";

// "midi:" and a 32-bit unique id written as an unsigned number.
std::string midi_id(std::int32_t unique);

// Cuts packets into single messages by their status byte. SysEx runs from its 0xF0 to
// the end of the first packet that ends with 0xF7, so the cutter keeps that state from
// one packet to the next.
class MidiCutter {
 public:
  std::vector<Bytes> cut(std::span<const std::uint8_t> packet);

 private:
  bool in_sysex_ = false;
};

// One cut message into every queue of the entry holding `flag`, when it is one a page sees.
void midi_input(MidiHalf& half, const std::string& id, const CloseFlag& flag, std::span<const std::uint8_t> message);

// The listed sources; none listed when no client can be made.
std::vector<MidiPortInfo> midi_sources(MidiBackend& backend);

// The port thread's body: connects the source, answers `reply`, then passes its messages
// on until `flag`.
void midi_reader(const std::string& id, const CloseFlag& flag, MidiHalf& half, MidiBackend& backend, OpenReply& reply);

}  // namespace kl
