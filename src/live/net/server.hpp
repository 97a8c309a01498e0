#pragma once
// The live server of one hosting window: a thread "kl-live" running a single-thread io_context
// with the server's tasks. It owns the window's session (through its driver) and takes every
// input from one inbox; it listens on a port the system picks, serving the site's files over
// HTTP/1.1 and the session over WebSocket on "/live".
//
// How the page side uses it:
//   auto handle = start_live_server_thread(LiveServerStart{config, root, nullopt, limits, &runtime});
//     blocks until the server has bound its port and built its session (run it on the blocking
//     pool, holding no lock); fails with the system's text or the import's message.
//   handle->port(), handle->session_id, handle->executor (for tasks that belong on the server's
//     thread, such as a relay client).
//   A local (in-memory) peer: auto peer = open_local_peer(*handle);  then
//     peer.messages.recv() gives the server's PeerItems (OutFrame / OutClose; the end when the
//     server dropped the connection), send_local_message(handle->inbox, peer.conn, bytes) sends,
//     and handle->inbox.put(PeerGone{peer.conn}) ends it.
//   stop_live_server(*handle) (or handle->inbox.put(Stop{})) stops it; so does dropping every
//     sender of its inbox. stop_live_servers() stops every server and joins its thread (at exit).
//   Join transports: WsClient (live/net/ws.hpp); wss trusts the system store, and in a test build
//     also the CA file named by KL_TEST_CA_FILE, read at every connect.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "live/msg/value.hpp"
#include "live/net/async.hpp"
#include "live/net/ws.hpp"
#include "live/session/driver.hpp"

namespace kl {
class Runtime;
}

namespace kl::live::net {

// The sending end of a connection's channel, as the server holds it. `abort` (optional) cuts
// the connection's transport at once; the server calls it when the peer's backlog is closed,
// since a writer stalled on a full socket would never reach the Close item. `wake` (optional)
// is called on the server's thread after each item put, for a writer that runs only while
// there is something to send. `closing` (optional) is called on the server's thread when a
// Close is put: the transport cuts itself, dropping what it has not sent, if its close has not
// finished within its bound. `seals_as_written`: the connection's writer seals a sealed peer's
// frames itself (OutFrame::seal), so that what the peer is owed waits as the plaintext every
// connection shares.
struct PeerChannel {
  QueueSender<PeerItem> items;
  std::function<void()> abort;
  std::function<void()> wake;
  std::function<void()> closing;
  bool seals_as_written = false;
};

// What the queue spends on an item besides its bytes: a flood of empty frames weighs too.
inline constexpr std::size_t queued_item_cost = sizeof(PeerItem) + 32;
// An item's weight against the peer's backlog bound: the bytes it takes on the wire (a frame
// sealed as it is written counts as sealed) and the queue's own cost.
std::size_t peer_item_weight(const PeerItem& item);
// A connection's channel: items weigh as above.
QueueEnds<PeerItem> make_peer_channel();

// The buffers one connection's frames are read into. Each comes back once its frame has been
// handled and takes a later frame, so a busy connection does not allocate a buffer per frame
// (which the heap, past its trim threshold, hands back to the system to fault in again at the
// next frame); one whose frame's body the session kept (see decode_envelope) does not come
// back. Spares are kept while their capacity stays within `keep_bytes`, the rest freed: at most
// what the connection may have waiting in the inbox anyway. They grow unzeroed: a read writes
// every byte it gives.
class FrameBuffers {
 public:
  explicit FrameBuffers(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  // An empty buffer, a spare one when there is one.
  RawBytes take();
  void give_back(RawBytes bytes);
  // Frames sent on (to the inbox, a worker) whose credit has not come back: while there is
  // one, a later frame of the connection may not overtake it.
  std::size_t unhandled() const { return unhandled_.load(std::memory_order_acquire); }

 private:
  friend class InboxCredit;
  std::atomic<std::size_t> unhandled_{0};
  std::mutex lock_;
  std::vector<RawBytes> spares_;
  std::size_t kept_ = 0;
  const std::size_t keep_bytes_;
};

// Tells when a burst has drained: true once each time the bytes waiting on the server's
// connections, having reached `burst` bytes since it last said so, are down to `drained` or
// less. The server then gives the heap's free pages back to the system: the frames of a burst
// (read, decoded, sealed for a write) leave them behind, and the heap keeps them.
class BurstWatch {
 public:
  explicit BurstWatch(std::size_t burst = std::size_t(16) << 20, std::size_t drained = std::size_t(1) << 20)
      : burst_(burst), drained_(drained) {}
  bool drained(std::size_t waiting);

 private:
  std::size_t burst_;
  std::size_t drained_;
  bool high_ = false;
};

// Given back when a reading loop's frame has been handled, so that the loop may read on.
class InboxCredit {
 public:
  InboxCredit() = default;
  InboxCredit(Watched<std::size_t> pending, std::size_t bytes, std::shared_ptr<FrameBuffers> buffers = nullptr);
  InboxCredit(InboxCredit&& other) noexcept;
  InboxCredit& operator=(InboxCredit&& other) noexcept;
  ~InboxCredit();

  // The frame's storage, back to its reading loop once nothing refers to it (dropped when the
  // loop keeps no buffers).
  void give_back(RawBytes bytes);

 private:
  std::optional<Watched<std::size_t>> pending_;
  std::size_t bytes_ = 0;
  std::shared_ptr<FrameBuffers> buffers_;
};

struct NewPeer {
  PeerChannel outgoing;
  ConnId conn = 0;
  std::string origin;  // "lan", "relay" or "local"
  bool trusted = false;
  std::string source;  // a LAN peer's address
};
struct Inject {
  LiveMessage message;
};
struct PeerMessage {
  ConnId conn = 0;
  RawBytes bytes;
  InboxCredit credit;
};
struct LocalMessage {
  ConnId conn = 0;
  Bytes bytes;
};
struct PeerGone {
  ConnId conn = 0;
};
struct Export {
  OneShotSender<Value> reply;
};
struct Stop {};
using LiveServerCommand = std::variant<NewPeer, Inject, PeerMessage, LocalMessage, PeerGone, Export, Stop>;
// The inbox weighs the frames it holds, so that a producer may wait for room
// (`inbox.put_when_room(LocalMessage{…}, limits.inbox_pause_bytes)`).
using LiveInbox = QueueSender<LiveServerCommand>;
std::size_t command_weight(const LiveServerCommand& command);

struct LiveServerHandle {
  boost::asio::any_io_executor executor;
  std::string session_id;
  boost::asio::ip::tcp::endpoint bound;
  LiveInbox inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn;
  std::shared_ptr<const std::optional<std::filesystem::path>> root;
  // True while the host window's own transport holds more than a peer's backlog: every sender
  // (LAN and relay reading loops, the window's own sends) waits until it is false again, since
  // the host's window is never cut as a slow peer would be.
  Watched<bool> held{false};
  // The bytes waiting on the server's connections, as the server last counted them (a few times
  // a second): frames read and not yet handled (in the inbox, being opened) and frames to send
  // (on every channel, a closed connection's too until it is cut, weighed as sealed where they
  // will be, and the frames being written).
  std::shared_ptr<const std::atomic<std::size_t>> unsent;
  std::uint16_t port() const { return bound.port(); }
};

// Waits until the server reads from its senders again.
boost::asio::awaitable<void> until_not_held(const Watched<bool>& held);

struct LiveServerStart {
  LiveServerConfig config;
  std::optional<std::filesystem::path> root;
  std::optional<Value> imported;
  LiveNetLimits limits;
  // Where file reads block (its blocking pool) and large sealed frames are opened (its workers);
  // without one, both happen on the server's own thread.
  Runtime* runtime = nullptr;
  // The listener's address; port 0 lets the system choose.
  boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
};

Result<LiveServerHandle> start_live_server_thread(LiveServerStart start);

// A connection of origin "local" (trusted), registered with the server.
struct LocalPeer {
  ConnId conn = 0;
  QueueReceiver<PeerItem> messages;
};
LocalPeer open_local_peer(const LiveServerHandle& handle);
void send_local_message(const LiveInbox& inbox, ConnId conn, Bytes bytes);

void stop_live_server(const LiveServerHandle& handle);

// Stops every running server and joins its thread.
void stop_live_servers();

}  // namespace kl::live::net
