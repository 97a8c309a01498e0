#pragma once
// The live WebSocket layer on Boost.Beast: the server side accepts a connection whose request
// head was already read (the live HTTP server reads it first to route), the client side opens
// "ws://" and "wss://" addresses within a deadline. TLS checks the certificate chain against the
// system's store and the host name (with SNI); only a test build may add a CA file named by the
// environment variable KL_TEST_CA_FILE.
//
// A connection's end, seen from the reading side, maps to a (reason, code) pair the pages see:
// a close frame gives its reason and code, a close frame without a status gives ("", 1005), the
// end of the stream ("closed", 1006), any other failure the error's text and 0.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "live/byte_view.hpp"
#include "live/raw_bytes.hpp"

namespace kl::live::net {

// Every deadline and limit of the live networking, in one record that the server, the page
// transports and the tests share; tests lower what they need to reach.
struct LiveNetLimits {
  // Reading a request head: the whole head must arrive within `head_deadline` of the
  // connection's acceptance (a deadline per read would let a peer that sends a byte now and
  // then keep its place for ever), in pieces of at most `head_piece` bytes; a head longer
  // than `head_max` without its blank line is dropped.
  std::chrono::milliseconds head_deadline{10'000};
  std::size_t head_piece = 2048;
  std::size_t head_max = 16384;
  // Messages (and frames) from a peer on this computer and from any other.
  std::uint64_t local_message_max = 0x10000000;
  std::uint64_t remote_message_max = 0x110000;
  std::size_t ws_buffer = 131072;
  // The server's opening or closing handshake ends within this; past it the socket is closed,
  // so a peer that never answers our close frame does not keep its place. A connection the
  // server closes gets this long from the close for the frames still queued before it and the
  // handshake; past it the connection is cut and what it had not sent dropped.
  std::chrono::milliseconds handshake_wait{5'000};
  // A connection whose writer has had bytes to send and got none of them into the socket for
  // this long is cut (a peer that reads nothing would otherwise hold its queue for ever).
  std::chrono::milliseconds write_stall{15'000};
  // Connections still reading their request head, in all and from one peer address. One more
  // from an address at its bound is closed on arrival; one more in all takes the place of the
  // oldest head of the address that holds the most, so strangers that send their heads slowly
  // lose places to each other, never to a peer that sends its head at once.
  std::size_t max_heads = 512;
  std::size_t max_heads_per_address = 32;
  // Connections whose head has arrived (file answers and WebSockets), kept apart from the
  // heads above, in all and from one peer address, by the same rules: one more from an address
  // at its bound is closed unanswered, one more in all takes the place of the oldest
  // connection of the address that holds the most (WebSockets that never join hold places
  // until the session drops them, and a stranger could open them again and again).
  std::size_t max_connections = 512;
  std::size_t max_per_address = 32;
  // A connection's reading loop pauses while this many bytes of its frames wait in the inbox.
  std::size_t inbox_pause_bytes = 1 << 20;
  // A sealed frame of at least this many bytes is opened on the runtime's workers, handed to
  // the session in its connection's order; a smaller one is opened on the server's thread,
  // where it costs less than the hop to a worker and back.
  std::size_t open_elsewhere_from = 8192;
  // A peer whose unsent bytes would pass this is closed (reason "backlog"); one frame always fits.
  std::size_t peer_backlog_bytes = std::size_t(64) << 20;
  // The host window is never closed for its backlog: past this the senders are held back until
  // it has read down to half.
  std::size_t host_backlog_bytes = std::size_t(64) << 20;
  // Page side: a pump or socket task stops reading while its event queue holds this much.
  std::size_t event_queue_bytes = std::size_t(16) << 20;
  // Page side: a client connection (handshake included) must be up within this.
  std::chrono::milliseconds connect_deadline{10'000};
  // The largest message a client connection takes (the library's own default).
  std::uint64_t client_message_max = std::uint64_t(16) << 20;
  // Files are streamed in pieces of this size.
  std::size_t file_piece = 64 * 1024;
  std::chrono::milliseconds tick{8};
};

// The server's TCP stream: Beast's own, with a teardown of its own. Beast's teardown (this
// Boost's) closes the socket after at most one read, so a peer still sending when the server
// fails the connection (a message past the bound, a broken frame) gets a reset that can destroy
// the close frame before the peer reads it; this one reads until the peer's end of stream.
// The reading ends after `drain_wait` all the same, so a peer that never answers our close does
// not keep its place. A writer with several messages at hand may have them go out in one send
// (`keep_with_next`).
class LiveTcpStream : public boost::beast::tcp_stream {
 public:
  explicit LiveTcpStream(boost::beast::tcp_stream&& stream,
                         std::chrono::milliseconds drain_wait = std::chrono::seconds(5))
      : boost::beast::tcp_stream(std::move(stream)), drain_wait(drain_wait) {}
  std::chrono::milliseconds drain_wait;
  // Set by a writer that knows another message follows at once: the write of the message whose
  // bytes start here is kept (up to `cork_max` bytes in all) and goes out with the next write, in
  // one send, so the peer gets the messages in one segment and is woken once for them. Only that
  // write is kept: Beast's own (a pong, the close before its teardown) go out at once, with
  // whatever was kept before them.
  const void* keep_with_next = nullptr;
  static constexpr std::size_t cork_max = 16384;
  // Writes begun on the socket: each after the first of a message means the one before it
  // completed, so a count that stays put while a write is under way is a peer that reads nothing.
  std::uint64_t writes_begun = 0;

  // Found by the WebSocket stream's writes in place of Beast's own.
  template <class ConstBufferSequence, class WriteHandler>
  void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    namespace asio = boost::asio;
    const auto n = asio::buffer_size(buffers);
    ++writes_begun;
    if (keep_with_next && corked_.size() + n <= cork_max && holds(buffers, keep_with_next)) {
      keep_with_next = nullptr;
      const auto at = corked_.size();
      corked_.resize(at + n);
      asio::buffer_copy(asio::buffer(corked_.data() + at, n), buffers);
      return asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<WriteHandler>(handler),
                                                                         boost::system::error_code{}, n));
    }
    if (corked_.empty())
      return boost::beast::tcp_stream::async_write_some(buffers, std::forward<WriteHandler>(handler));
    // What was kept goes first; the write answers for its own bytes.
    auto kept = std::make_shared<Bytes>(std::exchange(corked_, {}));
    auto executor = asio::get_associated_executor(handler, get_executor());
    asio::async_write(socket(), boost::beast::buffers_cat(asio::buffer(*kept), buffers),
                      asio::bind_executor(executor, [kept, n, handler = std::forward<WriteHandler>(handler)](
                                                        boost::system::error_code ec, std::size_t) mutable {
                        std::move(handler)(ec, ec ? 0 : n);
                      }));
  }

 private:
  template <class ConstBufferSequence>
  static bool holds(const ConstBufferSequence& buffers, const void* start) {
    for (auto b = boost::asio::buffer_sequence_begin(buffers); b != boost::asio::buffer_sequence_end(buffers); ++b) {
      if (boost::asio::const_buffer(*b).data() == start) return true;
    }
    return false;
  }
  Bytes corked_;
};

namespace detail {

struct DrainingTeardown {
  boost::beast::role_type role;
  boost::asio::ip::tcp::socket& socket;
  std::chrono::milliseconds wait;
  int state = 0;
  // Shared with the timer's handler, which must not touch the socket once this has completed.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<boost::asio::steady_timer> timer;
  boost::system::error_code failed{};
  // On the heap: the operation moves at every step, the buffer of a pending read must not.
  std::unique_ptr<std::array<char, 2048>> sink = std::make_unique<std::array<char, 2048>>();

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    namespace asio = boost::asio;
    if (state == 0) {
      state = 1;
      timer = std::make_shared<asio::steady_timer>(socket.get_executor(), wait);
      timer->async_wait([done = done, &socket = socket](boost::system::error_code) {
        boost::system::error_code ignored;
        if (!*done) socket.close(ignored);
      });
      if (role == boost::beast::role_type::server) socket.shutdown(asio::ip::tcp::socket::shutdown_send, failed);
      if (failed) {
        state = 2;
        return asio::post(socket.get_executor(), std::move(self));
      }
      return socket.async_read_some(asio::buffer(*sink), std::move(self));
    }
    if (state == 2) return finish(self, failed);
    if (!ec) return socket.async_read_some(asio::buffer(*sink), std::move(self));
    if (ec != asio::error::eof) return finish(self, ec);
    if (role == boost::beast::role_type::client) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
    finish(self, {});
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec) {
    *done = true;
    timer->cancel();
    self.complete(ec);
  }
};

}  // namespace detail

// Found by Beast's websocket stream for its teardown (argument-dependent lookup).
template <class Handler>
auto async_teardown(boost::beast::role_type role, LiveTcpStream& stream, Handler&& handler) {
  return boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      detail::DrainingTeardown{role, stream.socket(), stream.drain_wait}, handler, stream.socket());
}

using WsServerStream = boost::beast::websocket::stream<LiveTcpStream>;

// Beast's operations on that stream, compiled once (ws_ops.cpp) instead of in every file that
// awaits one: they are large templates, and each copy cost a file minutes of compile time. Each
// answers what the operation answers with `as_tuple(use_awaitable)`, and is cancelled as the
// operation itself is (it runs in the caller's coroutine).
using WsResult = std::tuple<boost::system::error_code>;
using WsSizeResult = std::tuple<boost::system::error_code, std::size_t>;
boost::asio::awaitable<WsSizeResult> ws_read(WsServerStream& ws, boost::beast::flat_buffer& buffer);
// A message read into `bytes`, appended to what they hold: storage the caller keeps or hands on.
boost::asio::awaitable<WsSizeResult> ws_read(WsServerStream& ws, RawBytes& bytes);
boost::asio::awaitable<WsSizeResult> ws_write(WsServerStream& ws, boost::asio::const_buffer bytes);
boost::asio::awaitable<WsResult> ws_close(WsServerStream& ws, const boost::beast::websocket::close_reason& reason);
// The server's handshake, on a head already read (`head`) or already parsed (`request`).
boost::asio::awaitable<WsResult> ws_accept(WsServerStream& ws, boost::asio::const_buffer head);
boost::asio::awaitable<WsResult> ws_accept(WsServerStream& ws,
                                           const boost::beast::http::request<boost::beast::http::empty_body>& request);
// The client's handshake.
boost::asio::awaitable<WsResult> ws_handshake(WsServerStream& ws, std::string_view host, std::string_view target);

// A peer on this computer: IPv4 127.0.0.0/8 or IPv6 ::1 exactly (a mapped ::ffff:127.0.0.1 is
// any other peer).
bool is_this_computer(const boost::asio::ip::address& address);

// The request target cut at its first "?" or "#".
std::string_view target_path(std::string_view target);

// The live endpoint's check: the target's path is exactly "/live" (an empty path counts as "/").
bool live_ws_handshake_callback(std::string_view target);

// Accepts a WebSocket on `stream`, the already-read `head` (with anything read after it)
// coming first. `check` sees the request target; a refused target is answered 404 "not found".
// Answers nothing when the handshake failed or was refused (the connection is then closed).
// Message limits follow `peer`; unmasked frames are refused.
boost::asio::awaitable<std::unique_ptr<WsServerStream>> accept_websocket(
    boost::beast::tcp_stream stream, ByteView head, const boost::asio::ip::address& peer, const LiveNetLimits& limits,
    std::function<bool(std::string_view target)> check);

// How a connection ended, as the page sees it.
struct WsEnd {
  std::string reason;
  std::uint16_t code = 0;
  bool operator==(const WsEnd&) const = default;
};

// The end of a read that failed with `ec`; `reason` is the close frame's when ec says closed.
WsEnd ws_end_of(const boost::system::error_code& ec, const boost::beast::websocket::close_reason& reason);

// A whole message read by a client connection.
struct WsMessage {
  bool text = false;
  Bytes bytes;
};

// A client connection. One read and one write may be in flight at once, from any executor;
// the connection's own work runs on a strand of the executor it was opened on. A read or write
// that is cancelled leaves the connection unusable (close it).
class WsClient {
 public:
  struct Impl;
  explicit WsClient(std::shared_ptr<Impl> impl);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens `url` ("ws://host:port/path" or "wss://…"), handshake included, within
  // `limits.connect_deadline`: fails with "timed out" past it, else with the library's text.
  // A plain connection has Nagle's algorithm off.
  static boost::asio::awaitable<Result<std::unique_ptr<WsClient>>> connect(std::string url, LiveNetLimits limits);

  // The next binary message; text, pings and pongs are skipped. The end when the connection
  // ended (mapped by `ws_end_of`).
  boost::asio::awaitable<std::variant<Bytes, WsEnd>> read();
  // The next text or binary message; pings and pongs are skipped. A close frame from the peer
  // ends the connection with its code and reason (a frame without a status gives 1005).
  boost::asio::awaitable<std::variant<WsMessage, WsEnd>> read_message();
  // One binary message; false when the send failed.
  boost::asio::awaitable<bool> write(ByteView bytes);
  // One text message; fails with the library's text.
  boost::asio::awaitable<Status> write_text(std::string_view text);
  // A close frame without a status code (best effort), then the socket closed. A plain
  // connection reads on to the peer's end of stream first (bounded, as the server's
  // connections do), so what the peer still sends cannot turn into a reset that destroys our
  // close frame, or the last messages before it, on their way.
  boost::asio::awaitable<void> close_without_status();
  // Closes the socket at once, from any thread.
  void abort();
  bool tls() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kl::live::net
