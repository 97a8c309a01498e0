#pragma once
// The live server's core without its thread and sockets: the peer table, the frame path
// (open, decode, hand to the session) and the carrying out of the session's actions into each
// connection's outlet. The live server feeds it its inbox and its 8 ms tick; tests feed it
// directly with a fake clock and replayed randomness.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "live/raw_bytes.hpp"
#include "live/session/session.hpp"

namespace kl::live {

// How a frame is sealed when its connection writes it: with this half, as it stood when the
// frame was queued (its counter the frame's), as a frame of this kind.
struct SealAs {
  KeyHalf half;
  FrameKind kind = FrameKind::data;
};

// What goes on a connection's own channel: one frame for the peer, or the end of it. A frame
// sent in the clear to many connections is one buffer they share. On a channel that seals as it
// writes, a sealed connection's frame is its plaintext (that same shared buffer) and `seal`.
struct OutFrame {
  SharedBytes bytes;
  std::optional<SealAs> seal;
};
struct OutClose {
  std::string reason;
};
using PeerItem = std::variant<OutFrame, OutClose>;

// The sending end of a connection's channel; dropping it closes the channel.
class PeerOutlet {
 public:
  virtual ~PeerOutlet() = default;
  // An outlet whose receiver is gone drops the item.
  virtual void put(PeerItem item) = 0;
  // True when the connection seals its frames itself as it writes them (OutFrame::seal): what it
  // is owed then waits as the plaintext that every connection shares, not as a sealed copy each.
  virtual bool seals_as_written() const { return false; }
};

class LiveDriver {
 public:
  explicit LiveDriver(LiveSession session) : session_(std::move(session)) {}
  static Result<LiveDriver> start(LiveServerConfig config, RandomSource& random);

  // A new connection; an entry of the same id is replaced (its outlet dropped).
  void new_peer(ConnId conn, std::unique_ptr<PeerOutlet> outlet, std::string via, bool trusted, std::uint64_t now,
                std::string source = {});
  // One received frame. Fails only when the random source does ("os randomness").
  Status frame(ConnId conn, ByteView bytes, std::uint64_t now);
  // The same for a frame in storage the caller owns: a sealed one is opened where it lies, and
  // its bytes are garbage afterwards. A large decoded body may take the storage over as its own
  // (see decode_envelope), leaving `frame` empty; otherwise it is the caller's to reuse.
  Status frame_in_place(ConnId conn, RawBytes& frame, std::uint64_t now);
  // The same in two steps, for a sealed frame opened on another thread. `frame_to_open` checks
  // the frame's order against the connection's keys and gives what its opening needs; when it
  // gives a status instead, the frame has been handled as `frame_in_place` would (an unknown connection,
  // one not sealed yet, a frame out of order). Otherwise the caller opens it
  // (`open_checked_in_place`) and hands the outcome to `frame_opened`, with the frame it lies in,
  // in the connection's order; a frame checked against keys the session has changed since is
  // refused as out of order.
  std::variant<CheckedFrame, Status> frame_to_open(ConnId conn, RawBytes& frame, std::uint64_t now);
  Status frame_opened(ConnId conn, const CheckedFrame& checked, std::optional<std::span<std::uint8_t>> body,
                      RawBytes& frame, std::uint64_t now);
  // The connection ended on its side. A connection the server already closed (a Close action,
  // a bad frame) is not reported again: the session has heard of it.
  Status peer_gone(ConnId conn, std::uint64_t now);
  // Closes a connection as for a bad frame, with this reason (a peer that cannot keep up).
  Status close_for(ConnId conn, std::string reason, std::uint64_t now);
  Status tick(std::uint64_t now);
  // A status message for the host's windows.
  void inject(LiveMessage message);

  const LiveSession& session() const { return session_; }
  LiveSession& session() { return session_; }
  bool has_peer(ConnId conn) const { return peers_.contains(conn); }

 private:
  struct ServerPeer {
    std::optional<FrameKeys> keys;
    std::unique_ptr<PeerOutlet> outlet;
    bool trusted = false;
  };

  Status carry_out(Result<Actions> actions);
  // `plaintext` lies in `frame` when there is one, which the decoded body may take over.
  Status handle_plaintext(ConnId conn, ByteView plaintext, RawBytes* frame, std::uint64_t now);
  Status close_bad(ConnId conn, std::string reason, std::uint64_t now);
  void close_peer(ConnId conn, std::string reason);

  LiveSession session_;
  std::unordered_map<ConnId, ServerPeer> peers_;
};

}  // namespace kl::live
