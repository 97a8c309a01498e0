#include "live/net/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/detached.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "live/crypto/random.hpp"
#include "live/net/async.hpp"
#include "live/net/files.hpp"
#include "live/net/peer_places.hpp"

namespace kl::live::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::size_t peer_item_weight(const PeerItem& item) {
  if (auto* frame = std::get_if<OutFrame>(&item))
    return queued_item_cost + frame->bytes->size() + (frame->seal ? sealed_frame_min : 0);
  return queued_item_cost + std::get<OutClose>(item).reason.size();
}

asio::awaitable<void> until_not_held(const Watched<bool>& held) {
  co_await held.until([](bool h) { return !h; });
}

std::size_t command_weight(const LiveServerCommand& command) {
  if (auto* m = std::get_if<PeerMessage>(&command)) return m->bytes.size();
  if (auto* m = std::get_if<LocalMessage>(&command)) return m->bytes.size();
  return 0;
}

QueueEnds<PeerItem> make_peer_channel() { return make_queue<PeerItem>(peer_item_weight); }

bool BurstWatch::drained(std::size_t waiting) {
  if (waiting >= burst_) high_ = true;
  if (!high_ || waiting > drained_) return false;
  high_ = false;
  return true;
}

RawBytes FrameBuffers::take() {
  std::lock_guard guard(lock_);
  if (spares_.empty()) return {};
  RawBytes bytes = std::move(spares_.back());
  spares_.pop_back();
  kept_ -= bytes.capacity();
  bytes.clear();
  return bytes;
}

void FrameBuffers::give_back(RawBytes bytes) {
  std::lock_guard guard(lock_);
  if (bytes.capacity() == 0 || kept_ + bytes.capacity() > keep_bytes_) return;
  kept_ += bytes.capacity();
  spares_.push_back(std::move(bytes));
}

InboxCredit::InboxCredit(Watched<std::size_t> pending, std::size_t bytes, std::shared_ptr<FrameBuffers> buffers)
    : pending_(std::move(pending)), bytes_(bytes), buffers_(std::move(buffers)) {
  if (buffers_) buffers_->unhandled_.fetch_add(1, std::memory_order_relaxed);
}
InboxCredit::InboxCredit(InboxCredit&& other) noexcept
    : pending_(std::exchange(other.pending_, std::nullopt)),
      bytes_(other.bytes_),
      buffers_(std::move(other.buffers_)) {}
InboxCredit& InboxCredit::operator=(InboxCredit&& other) noexcept {
  if (this != &other) {
    InboxCredit gone(std::move(*this));
    pending_ = std::exchange(other.pending_, std::nullopt);
    bytes_ = other.bytes_;
    buffers_ = std::move(other.buffers_);
  }
  return *this;
}
InboxCredit::~InboxCredit() {
  if (!pending_) return;
  pending_->update([n = bytes_](std::size_t& p) { p -= n; });
  if (buffers_) buffers_->unhandled_.fetch_sub(1, std::memory_order_release);
}
void InboxCredit::give_back(RawBytes bytes) {
  if (buffers_) buffers_->give_back(std::move(bytes));
}

namespace {

// ---------------------------------------------------------------------------------------------
// The server's state: one per thread, touched only by that thread's tasks.

// A frame at a worker, and the outcome of its opening once known.
struct FrameAtWorker {
  ConnId conn = 0;
  std::shared_ptr<RawBytes> frame;
  InboxCredit credit;
  CheckedFrame checked;
  std::optional<std::optional<std::span<std::uint8_t>>> opened;
};

struct LiveConnection;

// One connection's frames at the workers, in the order read (several at once: each is checked
// against the keys as the one before it leaves them), and its commands that wait behind them
// (a frame that cannot be checked so, its end).
struct ConnOpenings {
  std::deque<std::shared_ptr<FrameAtWorker>> at_workers;
  std::deque<LiveServerCommand> held;
};

struct ServerCore {
  ServerCore(asio::io_context& io, LiveNetLimits l) : acceptor(io), limits(l) {}

  // Goes before the runtime does; the rest outlives the tasks that the runtime drops.
  tcp::acceptor acceptor;
  LiveNetLimits limits;
  // The host window's own transports, and whether the senders are held back for them. Before
  // the driver: its outlets leave the set as they go.
  std::set<const QueueSender<PeerItem>*> host_channels;
  // Every peer's channel, and the WebSocket connections past their handshake (a closed one stays
  // here until it is cut): what waits on them is counted, and their writers watched.
  std::set<const QueueSender<PeerItem>*> channels;
  std::vector<LiveConnection*> connections;
  std::shared_ptr<std::atomic<std::size_t>> unsent = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint64_t last_watch = 0;
  BurstWatch burst;
  Watched<bool> held{false};
  std::optional<LiveDriver> driver;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<ConnId> backlogged;
  bool stopped = false;
  LiveInbox inbox;
  std::shared_ptr<std::atomic<std::uint64_t>> next_conn;
  std::shared_ptr<const std::optional<std::filesystem::path>> root;
  Runtime* runtime = nullptr;
  // Connections with frames being opened on the runtime's workers, and their commands that wait
  // behind them. The bytes among them count against the reading loop's pause bound.
  std::unordered_map<ConnId, ConnOpenings> opening;
  // Connections still reading their heads, and apart from them those past their head.
  std::shared_ptr<PeerPlaces> heads = PeerPlaces::make(limits.max_heads, limits.max_heads_per_address);
  std::shared_ptr<PeerPlaces> served = PeerPlaces::make(limits.max_connections, limits.max_per_address);

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

// The server's end of one connection's channel.
class ChannelOutlet final : public PeerOutlet {
 public:
  ChannelOutlet(ServerCore& core, ConnId conn, PeerChannel channel, bool host_window)
      : core_(core), conn_(conn), channel_(std::move(channel)), host_window_(host_window) {
    if (host_window_) core_.host_channels.insert(&channel_.items);
    core_.channels.insert(&channel_.items);
  }
  ~ChannelOutlet() override {
    if (host_window_) core_.host_channels.erase(&channel_.items);
    core_.channels.erase(&channel_.items);
  }
  ChannelOutlet(const ChannelOutlet&) = delete;
  ChannelOutlet& operator=(const ChannelOutlet&) = delete;

  bool seals_as_written() const override { return channel_.seals_as_written; }

  void put(PeerItem item) override {
    if (std::holds_alternative<OutFrame>(item)) {
      const auto weight = peer_item_weight(item);
      // Cutting the host window's transport would end the session for everybody: past the bound
      // the senders are held back instead, until the window has read its backlog down.
      if (host_window_) {
        if (channel_.items.queued_bytes() + weight > core_.limits.host_backlog_bytes && !core_.held.get())
          core_.held.set(true);
        channel_.items.put(std::move(item));
        wake();
        return;
      }
      if (backlogged_) return;
      // One frame always fits; past the bound the peer is closed as for a bad frame. What a peer
      // is owed weighs as sealed even while it waits as the shared plaintext.
      const auto queued = channel_.items.queued_bytes();
      if (queued > 0 && queued + weight > core_.limits.peer_backlog_bytes) {
        backlogged_ = true;
        core_.backlogged.push_back(conn_);
        return;
      }
      channel_.items.put(std::move(item));
      wake();
      return;
    }
    channel_.items.put(std::move(item));
    if (backlogged_ && channel_.abort) channel_.abort();
    if (channel_.closing) channel_.closing();
    wake();
  }

 private:
  void wake() {
    if (channel_.wake) channel_.wake();
  }

  ServerCore& core_;
  ConnId conn_;
  PeerChannel channel_;
  bool host_window_ = false;
  bool backlogged_ = false;
};

// The senders wait again once every host window's transport has read down to half the bound.
void release_held_senders(ServerCore& s) {
  if (!s.held.get()) return;
  for (const auto* channel : s.host_channels) {
    if (channel->queued_bytes() > s.limits.host_backlog_bytes / 2) return;
  }
  s.held.set(false);
}

void settle_backlogs(ServerCore& s) {
  while (!s.backlogged.empty() && s.driver) {
    auto conn = s.backlogged.back();
    s.backlogged.pop_back();
    (void)s.driver->close_for(conn, "backlog", s.now());
  }
}

std::optional<ConnId> conn_of(const LiveServerCommand& command) {
  if (auto* m = std::get_if<PeerMessage>(&command)) return m->conn;
  if (auto* m = std::get_if<LocalMessage>(&command)) return m->conn;
  if (auto* m = std::get_if<PeerGone>(&command)) return m->conn;
  return std::nullopt;
}

void handle_command(ServerCore& s, LiveServerCommand command);

// Hands a connection's opened frames to the session in the order they were read; once none is
// left at a worker, its held commands follow, in order (a held frame may go to a worker in turn,
// and what follows it waits behind it again). The frames' credit comes back only here: bytes at
// a worker are still in flight for the reading loop.
void hand_on_opened(ServerCore& s, ConnId conn) {
  auto entry = s.opening.find(conn);
  if (entry == s.opening.end()) return;
  auto& at_workers = entry->second.at_workers;
  while (!at_workers.empty() && at_workers.front()->opened) {
    auto done = std::move(at_workers.front());
    at_workers.pop_front();
    (void)s.driver->frame_opened(conn, done->checked, *done->opened, *done->frame, s.now());
    done->credit.give_back(std::move(*done->frame));
    settle_backlogs(s);
  }
  if (!at_workers.empty()) return;
  auto held = std::move(entry->second.held);
  s.opening.erase(entry);
  for (auto& command : held) {
    if (s.stopped) return;
    handle_command(s, std::move(command));
  }
}

// Opens a large sealed frame on the runtime's workers while the server goes on.
asio::awaitable<void> open_elsewhere(ServerCore& s, std::shared_ptr<FrameAtWorker> item) {
  auto [tx, rx] = make_one_shot<std::optional<std::span<std::uint8_t>>>();
  auto reply = std::make_shared<OneShotSender<std::optional<std::span<std::uint8_t>>>>(std::move(tx));
  std::optional<std::optional<std::span<std::uint8_t>>> opened;
  if (s.runtime->spawn([frame = item->frame, checked = item->checked, reply] {
        reply->send(open_checked_in_place(checked, *frame));
      }))
    opened = co_await rx.recv();
  // A full pool (or one that dropped the work unstarted) leaves it to this thread.
  if (!opened) opened = open_checked_in_place(item->checked, *item->frame);
  if (s.stopped) co_return;
  item->opened = std::move(opened);
  hand_on_opened(s, item->conn);
}

void send_to_worker(ServerCore& s, PeerMessage message, CheckedFrame checked) {
  auto item =
      std::make_shared<FrameAtWorker>(FrameAtWorker{message.conn, std::make_shared<RawBytes>(std::move(message.bytes)),
                                                    std::move(message.credit), checked, std::nullopt});
  s.opening[message.conn].at_workers.push_back(item);
  spawn_detached(s.acceptor.get_executor(), open_elsewhere(s, std::move(item)), "live frame opening");
}

void handle_frame(ServerCore& s, PeerMessage message) {
  if (!s.runtime || message.bytes.size() < s.limits.open_elsewhere_from) {
    (void)s.driver->frame_in_place(message.conn, message.bytes, s.now());
    message.credit.give_back(std::move(message.bytes));
    return;
  }
  auto step = s.driver->frame_to_open(message.conn, message.bytes, s.now());
  auto* checked = std::get_if<CheckedFrame>(&step);
  if (!checked) {
    message.credit.give_back(std::move(message.bytes));
    return;
  }
  send_to_worker(s, std::move(message), *checked);
}

// A command of a connection with frames at the workers: a large frame that follows on from the
// last of them goes to a worker too; anything else waits until they have been handed on.
void behind_openings(ServerCore& s, ConnOpenings& openings, LiveServerCommand command) {
  auto* message = std::get_if<PeerMessage>(&command);
  if (message && openings.held.empty() && s.runtime && message->bytes.size() >= s.limits.open_elsewhere_from) {
    if (auto checked = check_frame_after(openings.at_workers.back()->checked, message->bytes)) {
      send_to_worker(s, std::move(*message), *checked);
      return;
    }
  }
  openings.held.push_back(std::move(command));
}

void handle_command(ServerCore& s, LiveServerCommand command) {
  if (auto conn = conn_of(command)) {
    if (auto openings = s.opening.find(*conn); openings != s.opening.end()) {
      behind_openings(s, openings->second, std::move(command));
      return;
    }
  }
  auto& driver = *s.driver;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, NewPeer>) {
          driver.new_peer(c.conn, std::make_unique<ChannelOutlet>(s, c.conn, std::move(c.outgoing), c.trusted),
                          std::move(c.origin), c.trusted, s.now(), std::move(c.source));
        } else if constexpr (std::is_same_v<C, Inject>) {
          driver.inject(std::move(c.message));
        } else if constexpr (std::is_same_v<C, PeerMessage>) {
          handle_frame(s, std::move(c));
        } else if constexpr (std::is_same_v<C, LocalMessage>) {
          (void)driver.frame(c.conn, c.bytes, s.now());
        } else if constexpr (std::is_same_v<C, PeerGone>) {
          (void)driver.peer_gone(c.conn, s.now());
        } else if constexpr (std::is_same_v<C, Export>) {
          c.reply.send(encode_live_state(driver.session(), std::nullopt));
        }
      },
      command);
  settle_backlogs(s);
}

// Shutdown sends nothing: the channels close as the driver goes, and the connections' tasks go
// with the runtime.
void shut_down(ServerCore& s) {
  s.stopped = true;
  s.driver.reset();
  error_code ignored;
  s.acceptor.close(ignored);
  s.inbox.reset();
}

asio::awaitable<void> run_inbox(ServerCore& s, QueueReceiver<LiveServerCommand> inbox) {
  while (auto command = co_await inbox.recv()) {
    if (std::holds_alternative<Stop>(*command)) break;
    handle_command(s, std::move(*command));
  }
  shut_down(s);
}

void watch_connections(ServerCore& s);

asio::awaitable<void> run_ticks(ServerCore& s) {
  SkippingTicker ticker(co_await asio::this_coro::executor, s.limits.tick);
  s.start = ticker.start();
  for (;;) {
    co_await ticker.next();
    if (s.stopped) co_return;
    // While the senders are held back nobody can be heard: that time is not their silence.
    if (s.held.get()) excuse_held_peers(s.driver->session(), s.now());
    (void)s.driver->tick(s.now());
    settle_backlogs(s);
    release_held_senders(s);
    watch_connections(s);
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP answers

std::string answer_head(std::string_view status, std::string_view type, std::uint64_t length) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Connection: close\r\n\r\n";
}

asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, std::string bytes) {
  (void)co_await asio::async_write(stream, asio::buffer(bytes), as_result);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

std::string collapse_leading_slashes(std::string_view path) {
  std::size_t n = 0;
  while (n < path.size() && path[n] == '/') ++n;
  return "/" + std::string(path.substr(n));
}

// A file open for the server's reads; shared with a read on the blocking pool so that its
// descriptor outlives both.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Bytes> read_at(int fd, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

asio::awaitable<Result<Bytes>> read_piece(ServerCore& s, std::shared_ptr<OpenFile> file, std::uint64_t offset,
                                          std::size_t n) {
  if (!s.runtime) co_return read_at(file->fd, offset, n);
  auto [tx, rx] = make_one_shot<Result<Bytes>>();
  auto reply = std::make_shared<OneShotSender<Result<Bytes>>>(std::move(tx));
  if (!s.runtime->spawn_blocking([file, offset, n, reply] { reply->send(read_at(file->fd, offset, n)); }))
    co_return fail("busy");
  auto got = co_await rx.recv();
  if (!got) co_return fail("read lost");
  co_return std::move(*got);
}

asio::awaitable<void> serve_file(ServerCore& s, beast::tcp_stream& stream, bool head_only, std::string_view path) {
  const auto& root = *s.root;
  if (!root)
    co_return co_await answer_and_close(
        stream, answer_head("404 Not Found", "text/plain; charset=utf-8", 9) + (head_only ? "" : "Not found"));
  if (!path.ends_with("/")) {
    auto folder = resolve_live_file(*root, path);
    if (folder && folder->filename() == "index.html" && !path.ends_with("index.html")) {
      co_return co_await answer_and_close(
          stream, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + collapse_leading_slashes(path) +
                      "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  auto found = resolve_live_file(*root, path);
  if (!found)
    co_return co_await answer_and_close(
        stream, answer_head("404 Not Found", "text/plain; charset=utf-8", 9) + (head_only ? "" : "Not found"));
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(found->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
    co_return co_await answer_and_close(stream, answer_head("500 Internal Server Error", "text/plain", 0));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto type = mime_for_extension(*found);
  const bool html = type.starts_with("text/html");
  // The first piece covers the marker's window, so the length is known before the head goes.
  const std::size_t first_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max(s.limits.file_piece, live_meta_window)));
  auto first = co_await read_piece(s, file, 0, first_size);
  if (!first) co_return co_await answer_and_close(stream, answer_head("500 Internal Server Error", "text/plain", 0));
  std::optional<std::size_t> marker_at = html ? live_meta_offset(*first) : std::nullopt;
  Bytes& piece = *first;
  if (marker_at) piece.insert(piece.begin() + *marker_at, live_meta_marker.begin(), live_meta_marker.end());
  const std::uint64_t length = size + (marker_at ? live_meta_marker.size() : 0);
  auto head = answer_head("200 OK", type, length);
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), as_result);
  if (hec || head_only) co_return co_await answer_and_close(stream, {});
  // From here an error can only cut the connection: the length has gone out.
  std::uint64_t sent_of_file = first_size;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), as_result);
  while (!ec && sent_of_file < size) {
    auto next = co_await read_piece(
        s, file, sent_of_file,
        static_cast<std::size_t>(std::min<std::uint64_t>(size - sent_of_file, s.limits.file_piece)));
    if (!next || next->empty()) break;
    sent_of_file += next->size();
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(*next), as_result);
  }
  error_code ignored;
  if (ec || sent_of_file < size) {
    stream.socket().close(ignored);
    co_return;
  }
  co_await answer_and_close(stream, {});
}

// ---------------------------------------------------------------------------------------------
// WebSocket connections on /live

// One WebSocket connection, shared by its reading loop and, while there is something to send,
// its writer: an idle connection keeps no second coroutine waiting on its channel. Everything
// here is touched on the server's thread only.
struct LiveConnection {
  LiveConnection(ServerCore& core, std::unique_ptr<WsServerStream> stream) : core(core), ws(std::move(stream)) {}
  ~LiveConnection() {
    auto& all = core.connections;
    if (listed_at >= all.size() || all[listed_at] != this) return;
    all[listed_at] = all.back();
    all[listed_at]->listed_at = listed_at;
    all.pop_back();
  }
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // Among the server's connections, once its channel is there.
  void list() {
    listed_at = core.connections.size();
    core.connections.push_back(this);
  }

  ServerCore& core;
  std::unique_ptr<WsServerStream> ws;
  QueueReceiver<PeerItem> items;
  std::size_t listed_at = std::size_t(-1);
  bool writing = false;
  // A close went out or a write failed: nothing more is sent.
  bool done = false;
  // The writer's progress as last seen (the stream's writes begun), and since when it has not
  // moved while the writer had something to send.
  std::uint64_t writes_seen = 0;
  std::uint64_t still_since = 0;
  // Set once the server has closed the connection: cuts it when the close has not finished in time.
  std::unique_ptr<asio::steady_timer> closing;
  // The frame being written, when it was sealed here: each frame the peer is owed waits as the
  // plaintext it shares with the other connections and the log, and is sealed only once the
  // socket takes the one before it.
  RawBytes out;

  // The bytes that go on the wire for a frame.
  ByteView wire(const OutFrame& frame) {
    if (!frame.seal) return *frame.bytes;
    seal_reserved(frame.seal->half, frame.seal->kind, *frame.bytes, out);
    return out;
  }
  // A write buffer past the size of common frames is kept only while more frames follow.
  void written() {
    constexpr std::size_t keep_out = (std::size_t(64) << 10) + sealed_frame_min;
    if (out.capacity() > keep_out && items.queued_bytes() == 0) RawBytes().swap(out);
  }

  // At once, without a close frame: a reset, so that the system drops what the socket still
  // held for the peer too.
  void cut() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws).socket();
    if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
};

constexpr std::uint64_t watch_every_ms = 100;

// A few times a second: counts what waits on the connections (for the handle, and to give
// memory back once a burst has drained), and cuts a connection whose writer has got nothing
// into its socket for the bound.
void watch_connections(ServerCore& s) {
  const auto now = s.now();
  if (now - s.last_watch < watch_every_ms) return;
  s.last_watch = now;
  std::size_t unsent = s.inbox ? s.inbox.queued_bytes() : 0;
  for (const auto& [conn, openings] : s.opening) {
    for (const auto& frame : openings.at_workers) unsent += frame->frame->size();
    for (const auto& command : openings.held) unsent += command_weight(command);
  }
  for (const auto* channel : s.channels) unsent += channel->queued_bytes();
  const auto stall = static_cast<std::uint64_t>(s.limits.write_stall.count());
  for (auto* c : s.connections) {
    // Its channel has left the server's set with the close.
    if (c->closing && c->items) unsent += c->items.queued_bytes();
    // The frame being written: a burst has drained once the write buffers it grew are gone too.
    unsent += c->out.capacity();
    if (!c->writing) continue;
    const auto begun = c->ws->next_layer().writes_begun;
    if (begun != c->writes_seen) {
      c->writes_seen = begun;
      c->still_since = now;
    } else if (now - c->still_since >= stall) {
      c->cut();
    }
  }
  s.unsent->store(unsent, std::memory_order_relaxed);
  if (!s.burst.drained(unsent)) return;
  // The heap keeps the pages of the burst's frames (those read, and each connection's write
  // buffer as it grew) however long the session stays quiet; they go back to the system once it
  // has drained.
  if (!s.runtime || !s.runtime->spawn_blocking([] { malloc_trim(0); })) malloc_trim(0);
}

// A frame opened where it was read, on the server's thread, in this same turn: a small one
// (whose opening costs less than the hops through the inbox) of a connection the session knows
// and that has nothing of its own before it in the inbox or at a worker. Anything else goes
// through the inbox, in order behind what is there.
bool handled_here(ServerCore& s, ConnId conn, const FrameBuffers& buffers, RawBytes& frame) {
  if (s.runtime && frame.size() >= s.limits.open_elsewhere_from) return false;
  if (!s.driver || buffers.unhandled() != 0 || !s.driver->has_peer(conn)) return false;
  (void)s.driver->frame_in_place(conn, frame, s.now());
  settle_backlogs(s);
  return true;
}

// The writer's end, as spawn_detached's, without the name and the owner's end it would allocate at
// every start (a busy connection starts its writer once per answer).
struct WriterEnd {
  void operator()(const std::exception_ptr& e) const {
    if (e) end_of_task("live connection writer", e, {});
  }
};

// While more of the peer's frames wait in the socket, the reading loop answers them within a
// turn or two: the writer lets it, for at most this many turns, so that the answers go out
// together (`LiveTcpStream::keep_with_next`) and the peer is woken once for them, not once each.
constexpr int answer_turns = 16;

// Sends what the channel holds, then ends; the channel's wake starts it again.
asio::awaitable<void> live_conn_writer(std::shared_ptr<LiveConnection> c) {
  auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < answer_turns; ++turn) {
    error_code unreadable;
    if (beast::get_lowest_layer(*c->ws).socket().available(unreadable) == 0 || unreadable) break;
    co_await asio::post(executor, asio::use_awaitable);
  }
  // The server may have dropped the connection: what it queued before still goes.
  while (auto item = c->items.try_recv()) {
    if (auto* frame = std::get_if<OutFrame>(&*item)) {
      c->ws->binary(true);
      const auto wire = c->wire(*frame);
      // A close is written as it stands, with what was kept before it.
      auto& next_layer = c->ws->next_layer();
      next_layer.keep_with_next = c->items.queued_bytes() > 0 ? wire.data() : nullptr;
      auto [ec, n] = co_await ws_write(*c->ws, asio::buffer(wire.data(), wire.size()));
      next_layer.keep_with_next = nullptr;
      c->written();
      if (!ec) continue;
      c->done = true;
      co_return;
    }
    // The reason stays with the server: the peer gets a close frame without a status.
    c->done = true;
    (void)co_await ws_close(*c->ws, websocket::close_reason{});
    co_return;
  }
  c->writing = false;
}

bool same_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() != scheme.size() + host.size()) return false;
  return ascii_iequal(origin.substr(0, scheme.size()), scheme) && ascii_iequal(origin.substr(scheme.size()), host);
}

asio::awaitable<void> live_endpoint(ServerCore& s, beast::tcp_stream stream, Bytes head, asio::ip::address peer,
                                    PeerPlaces::Place place) {
  auto accepted = co_await accept_websocket(std::move(stream), head, peer, s.limits, live_ws_handshake_callback);
  // The head is not needed past the handshake, for however long the connection stays.
  Bytes().swap(head);
  if (!accepted) co_return;
  auto connection = std::make_shared<LiveConnection>(s, std::move(accepted));
  std::weak_ptr<LiveConnection> weak = connection;
  auto cut = [weak] {
    if (auto c = weak.lock()) c->cut();
  };
  if (!place.on_cut(cut)) co_return;
  const ConnId conn = s.next_conn->fetch_add(1);
  auto [items_tx, items_rx] = make_peer_channel();
  connection->items = std::move(items_rx);
  connection->list();
  auto executor = co_await asio::this_coro::executor;
  // The frames queued before the close still go while the peer takes them; whatever it has not
  // taken when the time is up goes with the connection.
  auto closing = [weak, executor, wait = s.limits.handshake_wait] {
    auto c = weak.lock();
    if (!c || c->closing) return;
    c->closing = std::make_unique<asio::steady_timer>(executor, wait);
    c->closing->async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->cut();
    });
  };
  PeerChannel channel{std::move(items_tx), cut,
                      [weak, executor] {
                        auto c = weak.lock();
                        if (!c || c->writing || c->done) return;
                        c->writing = true;
                        // Its progress is watched from now on.
                        c->writes_seen = c->ws->next_layer().writes_begun;
                        c->still_since = c->core.now();
                        asio::co_spawn(executor, live_conn_writer(std::move(c)), WriterEnd{});
                      },
                      std::move(closing), true};
  LiveInbox inbox = s.inbox;
  inbox.put(NewPeer{std::move(channel), conn, "lan", false, peer.to_string()});
  Watched<std::size_t> pending(0);
  auto buffers = std::make_shared<FrameBuffers>(s.limits.inbox_pause_bytes);
  const std::size_t pause_at = s.limits.inbox_pause_bytes;
  RawBytes frame;
  for (;;) {
    // Both waits are coroutines of their own: most frames find nothing to wait for.
    if (pending.get() >= pause_at) co_await pending.until([pause_at](std::size_t p) { return p < pause_at; });
    if (s.held.get()) co_await until_not_held(s.held);
    // The frame is read into a buffer of its own that goes to the server whole, and comes back
    // once handled.
    if (frame.capacity() == 0) frame = buffers->take();
    frame.clear();
    auto [ec, n] = co_await ws_read(*connection->ws, frame);
    if (ec) break;
    if (!connection->ws->got_binary()) continue;
    if (handled_here(s, conn, *buffers, frame)) continue;
    const auto size = frame.size();
    pending.update([size](std::size_t& q) { q += size; });
    if (!inbox.put(PeerMessage{conn, std::move(frame), InboxCredit(pending, size, buffers)})) break;
  }
  inbox.put(PeerGone{conn});
  // The socket closes when a writer under way lets the connection go too: a close handshake it
  // started (the server's Close) still gets its frame out.
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A request head as read: everything up to the blank line at `end_at`, and whatever came after
// it in the same reads.
struct RequestHead {
  Bytes bytes;
  std::size_t end_at = 0;
};

// Reads in pieces of its own, which go as soon as the head is whole.
asio::awaitable<std::optional<RequestHead>> read_request_head(const ServerCore& s, beast::tcp_stream& stream) {
  RequestHead head;
  head.bytes.reserve(1024);
  Bytes piece(s.limits.head_piece);
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(piece), as_result);
    if (rec || n == 0) co_return std::nullopt;
    head.bytes.insert(head.bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    std::string_view text(reinterpret_cast<const char*>(head.bytes.data()), head.bytes.size());
    auto blank = text.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      head.end_at = blank;
      co_return head;
    }
    if (head.bytes.size() > s.limits.head_max) co_return std::nullopt;
  }
}

asio::awaitable<void> serve_live_connection(ServerCore& s, tcp::socket socket, asio::ip::address peer,
                                            PeerPlaces::Place head_place,
                                            std::chrono::steady_clock::time_point accepted) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  // The accept loop, which cuts heads for newcomers, runs on this same thread.
  if (!head_place.on_cut([&stream] {
        error_code ignored;
        stream.socket().close(ignored);
      }))
    co_return;
  stream.expires_at(accepted + s.limits.head_deadline);
  auto read = co_await read_request_head(s, stream);
  if (!read) co_return;
  Bytes head = std::move(read->bytes);
  const std::size_t end_at = read->end_at;
  read.reset();
  stream.expires_never();
  head_place.release();
  auto place = s.served->take(peer);
  if (!place || !place->on_cut([&stream] {
        error_code ignored;
        stream.socket().close(ignored);
      }))
    co_return;
  std::string_view text(reinterpret_cast<const char*>(head.data()), end_at);
  if (!valid_utf8(text)) co_return;
  auto line_end = text.find("\r\n");
  std::string_view request_line = text.substr(0, line_end);
  auto space = request_line.find(' ');
  if (request_line.empty() || space == std::string_view::npos) co_return;
  std::string method(request_line.substr(0, space));
  std::string_view after = request_line.substr(space + 1);
  std::string target(after.substr(0, after.find(' ')));
  bool upgrade = false;
  std::optional<std::string> origin;
  std::string host;
  std::size_t at = line_end == std::string_view::npos ? text.size() : line_end + 2;
  while (at < text.size()) {
    auto end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (ascii_iequal(name, "upgrade") && ascii_iequal(value, "websocket")) upgrade = true;
    if (ascii_iequal(name, "origin") && !origin) origin = std::string(value);
    if (ascii_iequal(name, "host") && host.empty()) host = std::string(value);
  }
  const auto path = target_path(target);
  if (upgrade && path == "/live") {
    // A page this server served has the origin "http://" + the Host it asked; any other web
    // page (in a browser that reaches this computer) could otherwise burn invite codes.
    if (origin && !same_origin(*origin, host))
      co_return co_await answer_and_close(stream, answer_head("403 Forbidden", "text/plain", 0));
    // The stream moves on: its handshake is bounded by its own deadline, then the
    // WebSocket says how it is cut. It goes on as a task of its own, so that this one's
    // state (the request's texts) does not stay with the connection.
    place->on_cut([] {});
    spawn_detached(co_await asio::this_coro::executor,
                   live_endpoint(s, std::move(stream), std::move(head), peer, std::move(*place)), "live connection");
    co_return;
  }
  if (method != "GET" && method != "HEAD")
    co_return co_await answer_and_close(stream, answer_head("405 Method Not Allowed", "text/plain", 0));
  co_await serve_file(s, stream, method == "HEAD", path);
}

asio::awaitable<void> live_accept_loop(ServerCore& s) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(as_result);
    if (ec) {
      if (!s.acceptor.is_open()) co_return;
      continue;
    }
    error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) continue;
    const auto address = peer.address();
    auto place = s.heads->take(address);
    if (!place) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    spawn_detached(
        executor,
        serve_live_connection(s, std::move(socket), address, std::move(*place), std::chrono::steady_clock::now()),
        "live connection");
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

struct ServerThread {
  std::thread thread;
  asio::io_context* io = nullptr;
  bool ended = false;
};

struct ServerThreads {
  std::mutex lock;
  std::list<ServerThread> entries;
  // A program that ends without stopping its servers still stops and joins them.
  ~ServerThreads() { stop_and_join(); }
  void stop_and_join() {
    std::list<ServerThread> all;
    {
      std::lock_guard guard(lock);
      for (auto& e : entries) {
        if (e.io) e.io->stop();
      }
      all.swap(entries);
    }
    for (auto& e : all) e.thread.join();
  }
};

ServerThreads& server_threads() {
  static ServerThreads threads;
  return threads;
}

void reap_ended_threads() {
  std::list<ServerThread> ended;
  {
    auto& t = server_threads();
    std::lock_guard guard(t.lock);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), t.entries, it);
      it = next;
    }
  }
  for (auto& e : ended) e.thread.join();
}

Result<LiveDriver> make_driver(LiveServerStart& start) {
  if (!start.imported) return LiveDriver::start(start.config, system_random());
  auto session = import_live_state(start.config, start.imported->ref(), system_random());
  if (!session) return fail(session.error());
  return LiveDriver(std::move(*session));
}

void run_server(ServerCore& core, asio::io_context& io, LiveServerStart& start,
                OneShotSender<Result<LiveServerHandle>>& report) {
  error_code ec;
  core.acceptor.open(start.bind.protocol(), ec);
  if (!ec) core.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core.acceptor.bind(start.bind, ec);
  if (!ec) core.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  auto bound = ec ? tcp::endpoint() : core.acceptor.local_endpoint(ec);
  if (ec) {
    report.send(fail(ec.message()));
    return;
  }
  auto made = make_driver(start);
  if (!made) {
    report.send(fail(made.error()));
    return;
  }
  auto [inbox_tx, inbox_rx] = make_queue<LiveServerCommand>(command_weight);
  core.driver.emplace(std::move(*made));
  core.inbox = inbox_tx;
  core.next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
  core.root = std::make_shared<const std::optional<std::filesystem::path>>(start.root);
  core.runtime = start.runtime;
  spawn_detached(io, live_accept_loop(core), "live accept loop");
  LiveServerHandle handle{
      io.get_executor(), core.driver->session().id, bound, std::move(inbox_tx), core.next_conn, core.root, core.held,
      core.unsent};
  spawn_detached(io, run_ticks(core), "live ticks");
  // The server's own loop: however it ends, the thread's runtime ends with it.
  asio::co_spawn(io, run_inbox(core, std::move(inbox_rx)), [&io](std::exception_ptr e) {
    end_of_task("live server", e, {});
    io.stop();
  });
  report.send(std::move(handle));
  io.run();
}

void live_server_thread_main(LiveServerStart start, OneShotSender<Result<LiveServerHandle>> report,
                             ServerThread* entry) {
  // Linux thread names hold 15 characters.
  pthread_setname_np(pthread_self(), "kl-live");
  // The state outlives the runtime: the tasks that the runtime drops at its end still use it.
  std::optional<ServerCore> core;
  {
    asio::io_context io(1);
    {
      std::lock_guard guard(server_threads().lock);
      entry->io = &io;
    }
    core.emplace(io, start.limits);
    run_server(*core, io, start, report);
    {
      std::lock_guard guard(server_threads().lock);
      entry->io = nullptr;
    }
    error_code ignored;
    core->acceptor.close(ignored);
  }
  core.reset();
  std::lock_guard guard(server_threads().lock);
  entry->ended = true;
}

}  // namespace

Result<LiveServerHandle> start_live_server_thread(LiveServerStart start) {
  reap_ended_threads();
  auto [tx, rx] = make_one_shot<Result<LiveServerHandle>>();
  {
    auto& threads = server_threads();
    std::lock_guard guard(threads.lock);
    threads.entries.emplace_back();
    auto* entry = &threads.entries.back();
    try {
      entry->thread = std::thread(live_server_thread_main, std::move(start), std::move(tx), entry);
    } catch (const std::system_error& e) {
      threads.entries.pop_back();
      return fail(e.what());
    }
  }
  auto report = rx.wait();
  if (!report) return fail("live server thread died");
  return std::move(*report);
}

LocalPeer open_local_peer(const LiveServerHandle& handle) {
  const ConnId conn = handle.next_conn->fetch_add(1);
  auto [tx, rx] = make_peer_channel();
  handle.inbox.put(NewPeer{PeerChannel{std::move(tx), {}}, conn, "local", true});
  return {conn, std::move(rx)};
}

void send_local_message(const LiveInbox& inbox, ConnId conn, Bytes bytes) {
  inbox.put(LocalMessage{conn, std::move(bytes)});
}

void stop_live_server(const LiveServerHandle& handle) { handle.inbox.put(Stop{}); }

void stop_live_servers() { server_threads().stop_and_join(); }

}  // namespace kl::live::net
