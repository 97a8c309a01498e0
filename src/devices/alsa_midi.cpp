// MIDI sources on the ALSA sequencer. ALSA has no lasting unique id for a port, so a
// source's id number is client * 256 + port; it stays the same while the client lives.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "devices/hid.hpp"
#include "devices/midi.hpp"

namespace kl {

namespace {

// A channel or system message decodes to at most 3 bytes; SysEx is taken as it came.
constexpr long decode_room = 16;

// alsa-lib writes its failures to standard error unless told otherwise; a computer
// without a sequencer is an ordinary case here, answered by an empty list.
void quiet(const char*, int, const char*, int, const char*, ...) {}

struct Client {
  snd_seq_t* seq = nullptr;
  Client() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0) {
      seq = nullptr;
      return;
    }
    snd_seq_set_client_name(seq, midi_client_name);
  }
  ~Client() {
    if (seq) snd_seq_close(seq);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

struct Source {
  MidiPortInfo info;
  int client = 0;
  int port = 0;
};

// Ports that others may read and subscribe to, in client then port order; not the
// system client's, not our own.
std::vector<Source> list_sources(snd_seq_t* seq) {
  std::vector<Source> out;
  const int self = snd_seq_client_id(seq);
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int c = snd_seq_client_info_get_client(client);
    if (c == SND_SEQ_CLIENT_SYSTEM || c == self) continue;
    snd_seq_port_info_set_client(port, c);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      constexpr unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
      if ((snd_seq_port_info_get_capability(port) & wanted) != wanted) continue;
      const int p = snd_seq_port_info_get_port(port);
      const char* name = snd_seq_port_info_get_name(port);
      out.push_back({{midi_id(c * 256 + p), std::string(first_chars(name ? name : "", device_name_chars))}, c, p});
    }
  }
  return out;
}

class SequencerPort final : public MidiPort {
 public:
  SequencerPort(std::unique_ptr<Client> client, int port, snd_midi_event_t* decoder)
      : client_(std::move(client)), port_(port), decoder_(decoder) {}
  ~SequencerPort() override {
    snd_midi_event_free(decoder_);
    snd_seq_delete_simple_port(client_->seq, port_);
  }

  std::vector<Bytes> wait(int timeout_ms) override {
    std::vector<Bytes> out;
    snd_seq_t* seq = client_->seq;
    if (snd_seq_event_input_pending(seq, 1) <= 0) {
      const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
      std::vector<pollfd> fds(count > 0 ? count : 0);
      snd_seq_poll_descriptors(seq, fds.data(), fds.size(), POLLIN);
      if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return out;
    }
    // Bounded: what has arrived now, not what keeps arriving.
    for (int i = 0; i < 1024 && snd_seq_event_input_pending(seq, 1) > 0; ++i) {
      snd_seq_event_t* ev = nullptr;
      if (snd_seq_event_input(seq, &ev) < 0 || !ev) break;
      if (ev->type == SND_SEQ_EVENT_SYSEX) {
        const auto* data = static_cast<const std::uint8_t*>(ev->data.ext.ptr);
        out.emplace_back(data, data + ev->data.ext.len);
        continue;
      }
      std::uint8_t bytes[decode_room];
      const long n = snd_midi_event_decode(decoder_, bytes, decode_room, ev);
      if (n > 0) out.emplace_back(bytes, bytes + n);
    }
    return out;
  }

 private:
  std::unique_ptr<Client> client_;
  int port_;
  snd_midi_event_t* decoder_;
};

class Sequencer final : public MidiBackend {
 public:
  std::optional<std::vector<MidiPortInfo>> sources() override {
    Client client;
    if (!client.seq) return std::nullopt;
    std::vector<MidiPortInfo> out;
    for (auto& s : list_sources(client.seq)) out.push_back(std::move(s.info));
    return out;
  }

  Result<std::unique_ptr<MidiPort>> connect(const std::string& id) override {
    auto client = std::make_unique<Client>();
    if (!client->seq) return fail("failed: MIDI is not available");
    std::optional<Source> found;
    for (auto& s : list_sources(client->seq))
      if (s.info.id == id) {
        found = std::move(s);
        break;
      }
    if (!found) return fail("gone: the device is not plugged in");
    // The port thread looks at its close flag between waits: reads must not block.
    snd_seq_nonblock(client->seq, 1);
    const int port =
        snd_seq_create_simple_port(client->seq, midi_client_name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return fail("failed: error creating MIDI input port");
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(decode_room, &decoder) < 0) {
      snd_seq_delete_simple_port(client->seq, port);
      return fail("failed: error creating MIDI input port");
    }
    // Every message with its own status byte.
    snd_midi_event_no_status(decoder, 1);
    if (snd_seq_connect_from(client->seq, port, found->client, found->port) < 0) {
      snd_midi_event_free(decoder);
      snd_seq_delete_simple_port(client->seq, port);
      return fail("failed: error connecting MIDI input port");
    }
    return std::unique_ptr<MidiPort>(std::make_unique<SequencerPort>(std::move(client), port, decoder));
  }
};

}  // namespace

std::shared_ptr<MidiBackend> alsa_midi_backend() { return std::make_shared<Sequencer>(); }

}  // namespace kl
