#include "render/socket.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>

#include "live/net/async.hpp"
#include "render/state.hpp"

namespace kl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace lnet = live::net;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Written whole, then the connection ends: no header is needed to frame the body.
constexpr std::string_view not_found_response = "HTTP/1.1 404 Not Found\r\n\r\nnot found";
constexpr std::string_view forbidden_response = "HTTP/1.1 403 Forbidden\r\n\r\nforbidden";

void apply_render_limits(RenderSocket& ws) {
  // Beast refuses a longer message as soon as its frame header announces it, answering the
  // peer with close code 1009.
  ws.read_message_max(render_message_max);
  ws.auto_fragment(false);
  ws.binary(true);
  // The deadlines are the TCP stream's; the layer's own timers stay off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

asio::ip::address asio_address(const net::IpAddress& ip) {
  if (ip.is_v4()) {
    const auto& b = ip.bytes();
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes().begin(), ip.bytes().end(), b.begin());
  return asio::ip::address_v6(b);
}

}  // namespace

std::optional<std::string_view> render_handshake_callback(const http::request<http::empty_body>& request) {
  auto path = lnet::target_path(std::string_view(request.target()));
  if (path.empty()) path = "/";
  if (path != "/render") return not_found_response;
  if (request.find(http::field::origin) != request.end()) return forbidden_response;
  return std::nullopt;
}

asio::awaitable<std::unique_ptr<RenderSocket>> accept_render_socket(beast::tcp_stream stream,
                                                                    lnet::LiveNetLimits limits,
                                                                    lnet::PeerPlaces::Place head_place,
                                                                    std::function<bool()> admit) {
  stream.expires_after(limits.handshake_wait);
  // A newcomer may take the place from the accept loop's strand: the socket is closed on
  // this one, and only while the head is still being read.
  auto reading = std::make_shared<bool>(true);
  auto here = co_await asio::this_coro::executor;
  if (!head_place.on_cut([here, reading = std::weak_ptr<bool>(reading), socket = &stream.socket()] {
        asio::post(here, [reading, socket] {
          error_code ignored;
          if (reading.lock()) socket->close(ignored);
        });
      }))
    co_return nullptr;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.head_max));
  auto [rec, n] = co_await http::async_read(stream, buffer, parser, lnet::as_result);
  reading.reset();
  head_place.release();
  if (rec) co_return nullptr;
  if (auto refusal = render_handshake_callback(parser.get())) {
    (void)co_await asio::async_write(stream, asio::buffer(refusal->data(), refusal->size()), lnet::as_result);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return nullptr;
  }
  if (!admit()) co_return nullptr;
  auto request = parser.release();
  // The handshake's deadline stays on the stream until the answer is written.
  auto ws = std::make_unique<RenderSocket>(lnet::LiveTcpStream(std::move(stream), limits.handshake_wait));
  apply_render_limits(*ws);
  auto [aec] = co_await lnet::ws_accept(*ws, request);
  if (aec) co_return nullptr;
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

std::string render_url(const net::IpAddress& ip, std::uint16_t port) {
  if (ip.is_v4()) return "ws://" + ip.text() + ":" + std::to_string(port) + "/render";
  return "ws://[" + ip.text() + "]:" + std::to_string(port) + "/render";
}

asio::awaitable<Result<std::unique_ptr<RenderSocket>>> connect_render_socket(net::IpAddress ip, std::uint16_t port,
                                                                             lnet::LiveNetLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // One deadline for the connection and the handshake together.
  stream.expires_after(limits.connect_deadline);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio_address(ip), port), lnet::as_result);
  if (cec == beast::error::timeout) co_return fail("timed out");
  if (cec) co_return fail(cec.message());
  auto ws = std::make_unique<RenderSocket>(lnet::LiveTcpStream(std::move(stream), limits.handshake_wait));
  apply_render_limits(*ws);
  const std::string host =
      ip.is_v4() ? ip.text() + ":" + std::to_string(port) : "[" + ip.text() + "]:" + std::to_string(port);
  auto [hec] = co_await lnet::ws_handshake(*ws, host, "/render");
  if (hec == beast::error::timeout) co_return fail("timed out");
  if (hec) co_return fail(hec.message());
  beast::get_lowest_layer(*ws).expires_never();
  co_return ws;
}

namespace {

// What the reader and the writer of one render socket share. Whichever ends first says how
// the transport ended, once, and wakes the other. Each side waits on a one-shot of its own: a
// wait that loses its race leaves nothing behind, where waits on a shared watched value would
// pile up, one for every message, for as long as the link lives.
struct RenderLink {
  lnet::QueueSender<TransportEvent> events;
  lnet::QueueReceiver<Bytes> outgoing;
  // Shared with the close's watchdog, which may run after the link has ended.
  std::shared_ptr<RenderSocket> ws;
  lnet::OneShot<bool> reader_stop = lnet::make_one_shot<bool>();
  lnet::OneShot<bool> writer_stop = lnet::make_one_shot<bool>();
  bool told = false;

  void finish(std::optional<TransportClose> close) {
    if (told) return;
    told = true;
    if (close) events.put(std::move(*close));
    reader_stop.sender.reset();
    writer_stop.sender.reset();
  }
  void shut() {
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
};

// The socket's messages into the page's events, until the socket or the page's side ends.
asio::awaitable<void> read_into_events(RenderLink& link, std::size_t event_room) {
  auto& ws = *link.ws;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await lnet::ws_read(ws, buffer);
    if (ec == websocket::error::message_too_big) {
      // Beast has answered the peer with 1009 and ended the connection.
      link.finish(TransportClose{"message too large", 1009});
      link.shut();
      co_return;
    }
    if (ec) {
      auto end = lnet::ws_end_of(ec, ws.reason());
      link.finish(TransportClose{std::move(end.reason), end.code});
      // A writer stuck on a peer that stopped reading ends too.
      link.shut();
      co_return;
    }
    if (!ws.got_binary()) continue;
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    TransportEvent event = TransportMessage{Bytes(p, p + buffer.cdata().size())};
    // The writer has ended the link: nothing more goes after its end.
    if (link.told) co_return;
    // While the page leaves this much unread, the peer waits on TCP instead of our memory.
    // With room (the usual case) the message goes straight in; only the reader adds to the
    // queue, so the room cannot shrink meanwhile.
    bool put = false;
    if (link.events.queued_bytes() < event_room) {
      put = link.events.put(std::move(event));
    } else {
      auto waited =
          co_await (link.events.put_when_room(std::move(event), event_room) || link.reader_stop.receiver.recv());
      put = waited.index() == 0 && std::get<0>(waited);
    }
    if (!put) {
      // The transport is gone, or nobody reads it any more.
      link.finish(std::nullopt);
      link.shut();
      co_return;
    }
  }
}

// The page's queued messages onto the socket, until the page's side or the socket ends.
asio::awaitable<void> write_from_queue(RenderLink& link, std::chrono::milliseconds close_wait) {
  for (;;) {
    if (link.told) co_return;
    // What the page has queued already is taken without a race; only an empty queue waits
    // for the next message or the reader's end.
    auto message = link.outgoing.try_recv();
    if (!message) {
      auto next = co_await (link.outgoing.recv() || link.writer_stop.receiver.recv());
      if (next.index() == 1) co_return;
      message = std::move(std::get<0>(next));
    }
    if (!message) {
      // The page or the window removed the transport: a close frame without a status.
      link.finish(std::nullopt);
      // A peer that never answers our close frame does not keep the connection: the read
      // under way has no deadline of its own, so a timer ends the socket.
      auto watchdog = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, close_wait);
      watchdog->async_wait([ws = link.ws, watchdog](error_code ec) {
        if (ec) return;
        error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      });
      (void)co_await lnet::ws_close(*link.ws, websocket::close_reason{});
      watchdog->cancel();
      link.shut();
      co_return;
    }
    link.ws->binary(true);
    auto [ec, n] = co_await lnet::ws_write(*link.ws, asio::buffer(message->data(), message->size()));
    if (ec) {
      link.finish(TransportClose{"closed", 1006});
      link.shut();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_render_socket(std::unique_ptr<RenderSocket> socket, lnet::QueueSender<TransportEvent> events,
                                        lnet::QueueReceiver<Bytes> outgoing, std::size_t event_room,
                                        std::chrono::milliseconds close_wait) {
  RenderLink link{std::move(events), std::move(outgoing), std::move(socket)};
  co_await (read_into_events(link, event_room) && write_from_queue(link, close_wait));
  link.shut();
}

}  // namespace kl
