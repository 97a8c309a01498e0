/*
 * Opens WebSocket connections from both ends. The accepting side parses a request head that was
 * already read, refuses wrong targets with a plain HTTP answer, and hands back a stream with its
 * limits set. The client side parses an address, then resolves, connects and shakes hands on a
 * strand while a watchdog on the same strand holds the deadline. Once open, every client operation
 * hops onto that strand and picks the plain or TLS stream there, so the shared state needs no
 * lock. Both sides use one mapping from a read's error to the end reported to the page.
 */
#include "live/net/ws.hpp"

#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/detached.hpp"
#include "kl/build_config.hpp"
#include "live/net/async.hpp"
#include "live/net/ws_tls.hpp"

namespace kl::live::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The limit covers a whole message, however many frames it came in. With automatic fragmenting
// off, each message written goes out as a single frame.
void apply_limits(auto& ws, std::uint64_t message_max, std::size_t buffer) {
  ws.read_message_max(message_max);
  ws.write_buffer_bytes(buffer);
  ws.auto_fragment(false);
  ws.binary(true);
}

}  // namespace

bool is_this_computer(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// Without a "?" or "#" the search gives npos, and substr then keeps the whole target. "/live?a=1"
// gives "/live".
std::string_view target_path(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The match is exact, so "/live?x" passes while "/live/" does not; "?x" has an empty path, becomes
// "/" and is refused.
bool live_ws_handshake_callback(std::string_view target) {
  auto path = target_path(target);
  if (path.empty()) path = "/";
  return path == "/live";
}

// The coroutine holds `head`, `peer` and `limits` as a view and references, so the caller must
// keep them alive until it finishes. The head is parsed twice: here only to learn the target, then
// by the WebSocket handshake itself.
asio::awaitable<std::unique_ptr<WsServerStream>> accept_websocket(beast::tcp_stream stream, ByteView head,
                                                                  const asio::ip::address& peer,
                                                                  const LiveNetLimits& limits,
                                                                  std::function<bool(std::string_view)> check) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  // Sized from the head in hand, so that the parser's own default limit does not refuse a head
  // that the reader already took.
  parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
  error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) co_return nullptr;
  if (!check(std::string_view(parser.get().target()))) {
    http::response<http::string_body> refusal{http::status::not_found, parser.get().version()};
    refusal.set(http::field::content_type, "text/plain");
    refusal.set(http::field::connection, "close");
    refusal.body() = "not found";
    refusal.prepare_payload();
    // Bounds the refusal's write, so a peer that reads nothing cannot hold the coroutine. The
    // write's result does not matter, since the connection ends either way.
    stream.expires_after(limits.head_deadline);
    co_await http::async_write(stream, refusal, as_result);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return nullptr;
  }
  // The WebSocket stream keeps its own timers; a deadline left on the TCP stream below would still
  // fire and cut the live connection.
  stream.expires_never();
  auto ws = std::make_unique<WsServerStream>(LiveTcpStream(std::move(stream), limits.handshake_wait));
  const bool here = is_this_computer(peer);
  apply_limits(*ws, here ? limits.local_message_max : limits.remote_message_max, limits.ws_buffer);
  // The first value bounds the opening and closing handshakes. There is no idle timeout and no
  // keep-alive ping, so a quiet connection stays up.
  ws->set_option(websocket::stream_base::timeout{limits.handshake_wait, websocket::stream_base::none(), false});
  // Gets the same bytes again, including what followed the head: a peer's first frames may have
  // arrived with it, and they would be lost if only the head were passed.
  auto [accepted] = co_await ws_accept(*ws, asio::buffer(head.data(), head.size()));
  if (accepted) co_return nullptr;
  co_return ws;
}

// `reason` counts only when `ec` says closed. A close frame with code 1000 and "bye" gives {"bye",
// 1000}. 1005 and 1006 are the protocol's reserved codes for a missing status and an abnormal end,
// which no close frame carries.
WsEnd ws_end_of(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    if (reason.code == websocket::close_code::none) return {"", 1005};
    return {std::string(reason.reason.data(), reason.reason.size()), static_cast<std::uint16_t>(reason.code)};
  }
  // A TLS peer that drops the connection without its close_notify ended the stream too.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated)
    return {"closed", 1006};
  return {ec.message(), 0};
}

// ---------------------------------------------------------------------------------------------

namespace {

// The host is kept in two forms: `host` is what the resolver and the certificate check take,
// `host_header` is the authority as written, with brackets and port, for the handshake's Host
// field.
struct ClientUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;
};

Result<ClientUrl> parse_client_url(std::string_view url) {
  ClientUrl u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    u.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    u.tls = true;
    u.port = "443";
  } else {
    return fail("not a ws or wss address");
  }
  auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  if (rest.starts_with("?"))
    u.target = "/" + std::string(rest);
  else
    u.target = std::string(rest.substr(0, rest.find('#')));
  if (u.target.empty()) u.target = "/";
  if (authority.find('@') != std::string_view::npos) return fail("user information in the address");
  u.host_header = std::string(authority);
  // A bracketed host holds colons of its own, so the port is looked for only after "]", and
  // anything there other than ":" is an error.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad host");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return fail("bad host");
      u.port = std::string(after.substr(1));
    }
  } else {
    // With no colon, substr up to npos keeps the whole authority as the host and the scheme's
    // default port stands.
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return fail("no host");
  if (u.port.starts_with("+")) u.port.erase(0, 1);
  return u;
}

// A context per connection, so that a test's CA file (a test build only) is read when the
// connection opens: the system's store, and that file when the environment names one.
ssl::context make_tls_context() {
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context.set_default_verify_paths();
  // Makes the handshake fail when the chain does not verify; a client context does not check it by
  // default.
  context.set_verify_mode(ssl::verify_peer);
  if constexpr (build::test_build) {
    if (const char* extra = std::getenv("KL_TEST_CA_FILE"); extra && *extra) {
      // The overload with an error code does not throw, so an unreadable file leaves only the
      // system's store in use.
      error_code ec;
      context.load_verify_file(extra, ec);
    }
  }
  return context;
}

// The server's stream type: its teardown reads to the peer's end before closing. Both
// streams' operations are compiled elsewhere (ws_ops.cpp, ws_tls_*.cpp); this file only
// chooses between them.
using PlainWs = WsServerStream;

}  // namespace

// Everything here is touched on `strand` only. Coroutines and posted handlers hold it by
// shared_ptr, so it outlives the WsClient while work is under way.
struct WsClient::Impl {
  asio::strand<asio::any_io_executor> strand;
  // Declared before `ws`, so that it is destroyed after the stream built on it.
  std::optional<ssl::context> tls;
  // Index 0 is plain, 1 is TLS. It starts as a null plain pointer and stays so until the name
  // lookup has succeeded.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // One buffer serves all reads, which is why only one read may be in flight.
  beast::flat_buffer buffer;

  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  // Needs a stream: callers must know that `ws` is no longer null.
  beast::tcp_stream& lowest() {
    if (auto* plain = std::get_if<0>(&ws)) return beast::get_lowest_layer(**plain);
    return beast::get_lowest_layer(*std::get<1>(ws));
  }

  template <class S>
  asio::awaitable<std::variant<Bytes, WsEnd>> read_on(S& stream) {
    for (;;) {
      // A read appends to the buffer, so a skipped text message would otherwise be glued to the
      // front of the next one.
      buffer.clear();
      auto [ec, n] = co_await ws_read(stream, buffer);
      if (ec) co_return ws_end_of(ec, stream.reason());
      if (!stream.got_binary()) continue;
      auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      // Copied out, because the next read reuses the buffer.
      co_return Bytes(p, p + data.size());
    }
  }

  template <class S>
  asio::awaitable<std::variant<WsMessage, WsEnd>> read_message_on(S& stream) {
    buffer.clear();
    auto [ec, n] = co_await ws_read(stream, buffer);
    if (ec) co_return ws_end_of(ec, stream.reason());
    auto data = buffer.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    co_return WsMessage{stream.got_text(), Bytes(p, p + data.size())};
  }

  template <class S>
  asio::awaitable<std::string> write_on(S& stream, ByteView bytes, bool text) {
    // The mode stays set on the stream, so each write sets it anew; otherwise a binary message
    // after a text one would go out as text.
    stream.text(text);
    auto [ec, n] = co_await ws_write(stream, asio::buffer(bytes.data(), bytes.size()));
    co_return ec ? ec.message() : std::string();
  }

  template <class S>
  asio::awaitable<void> close_on(S& stream) {
    // False once a close has completed or the connection has failed; then only the socket is left
    // to close.
    if (stream.is_open()) {
      // The peer's answering close frame is awaited only briefly.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      (void)co_await ws_close(stream, websocket::close_reason{});
    }
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  asio::awaitable<std::variant<Bytes, WsEnd>> read() {
    if (auto* plain = std::get_if<0>(&ws)) co_return co_await read_on(**plain);
    co_return co_await read_on(*std::get<1>(ws));
  }
  asio::awaitable<std::variant<WsMessage, WsEnd>> read_message() {
    if (auto* plain = std::get_if<0>(&ws)) co_return co_await read_message_on(**plain);
    co_return co_await read_message_on(*std::get<1>(ws));
  }
  // The error's text, empty when the message went out.
  asio::awaitable<std::string> write(ByteView bytes, bool text) {
    if (auto* plain = std::get_if<0>(&ws)) co_return co_await write_on(**plain, bytes, text);
    co_return co_await write_on(*std::get<1>(ws), bytes, text);
  }
  asio::awaitable<void> close() {
    if (auto* plain = std::get_if<0>(&ws))
      co_await close_on(**plain);
    else
      co_await close_on(*std::get<1>(ws));
  }
};

namespace {

// Common to both stream types, and the last step of opening: the TCP connection, and TLS where
// used, must be up already.
template <class S>
asio::awaitable<Result<Unit>> handshake(S& ws, const ClientUrl& url, const LiveNetLimits& limits) {
  ws.read_message_max(limits.client_message_max);
  ws.auto_fragment(false);
  // The connect deadline is the caller's; Beast's own handshake timer stays off.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto [ec] = co_await ws_handshake(ws, url.host_header, url.target);
  if (ec) co_return fail(ec.message());
  co_return ok_status();
}

// Runs lookup, connect and handshakes in turn and stops at the first error. It knows no deadline
// itself: the watchdog makes the pending step fail.
asio::awaitable<Result<Unit>> open_on(WsClient::Impl& impl, ClientUrl url, LiveNetLimits limits,
                                      tcp::resolver& resolver) {
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, as_result);
  if (rec) co_return fail(rec.message());
  if (!url.tls) {
    // Stored in `impl` before connecting, so that the watchdog can find the socket and close it.
    impl.ws = std::make_unique<PlainWs>(LiveTcpStream(beast::tcp_stream(impl.strand), limits.handshake_wait));
    auto& ws = *std::get<0>(impl.ws);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, as_result);
    if (cec) co_return fail(cec.message());
    error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    co_return co_await handshake(ws, url, limits);
  }
  impl.tls.emplace(make_tls_context());
  impl.ws = std::make_unique<TlsWs>(impl.strand, *impl.tls);
  auto& ws = *std::get<1>(impl.ws);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, as_result);
  if (cec) co_return fail(cec.message());
  auto& tls = ws.next_layer();
  error_code hostname_ec;
  // Parsed only to tell a name from an address literal: an error means that the host is a name.
  asio::ip::make_address(url.host, hostname_ec);
  // SNI carries names only, never an address literal.
  if (hostname_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
    co_return fail("tls: cannot set the server name");
  // Must be set before the handshake, which is when the certificate is matched against the host.
  // The chain check alone would accept a valid certificate issued for another host.
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await tls_handshake(ws);
  if (hec) co_return fail(hec.message());
  co_return co_await handshake(ws, url, limits);
}

// `deadline` and `resolver` point into the frame of open_within, which must not end before this
// has resumed; `impl` and `timed_out` are shared and carry no such condition.
asio::awaitable<void> connect_watchdog(std::shared_ptr<WsClient::Impl> impl, asio::steady_timer* deadline,
                                       tcp::resolver* resolver, std::shared_ptr<bool> timed_out) {
  auto [ec] = co_await deadline->async_wait(as_result);
  // An error means that the timer was cancelled because opening ended first, so nothing may be
  // closed.
  if (ec) co_return;
  *timed_out = true;
  resolver->cancel();
  // During the lookup no stream exists yet, and cancelling the resolver is enough.
  const bool has_socket = impl->ws.index() == 0 ? bool(std::get<0>(impl->ws)) : bool(std::get<1>(impl->ws));
  if (has_socket) {
    error_code ignored;
    impl->lowest().socket().close(ignored);
  }
}

// The error's text, empty when the connection is up (co_spawn needs a result it can default).
asio::awaitable<std::string> open_within(std::shared_ptr<WsClient::Impl> impl, ClientUrl url, LiveNetLimits limits) {
  tcp::resolver resolver(impl->strand);
  asio::steady_timer deadline(impl->strand);
  deadline.expires_after(limits.connect_deadline);
  auto timed_out = std::make_shared<bool>(false);
  // The watchdog runs on the same strand: past the deadline it cancels the lookup and closes
  // the socket, which ends whichever step is under way.
  spawn_detached(impl->strand, connect_watchdog(impl, &deadline, &resolver, timed_out), "websocket connect deadline");
  auto opened = co_await open_on(*impl, std::move(url), limits, resolver);
  deadline.cancel();
  // Let the watchdog see its cancellation before the timer and resolver go.
  co_await asio::post(impl->strand, asio::use_awaitable);
  // Checked before the result: the closed socket makes the step fail with a cancellation text that
  // would hide the cause. If the deadline fires just as opening succeeds, the socket is closed all
  // the same, so this too is a failure.
  if (*timed_out) co_return "timed out";
  co_return opened ? std::string() : opened.error();
}

}  // namespace

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The close is only posted, and its handler holds the state, so destruction does not wait for it.
WsClient::~WsClient() {
  if (impl_) abort();
}

// A bad address fails before any network work. Otherwise the opening runs on a new strand over the
// caller's executor, and a WsClient exists only when it succeeded, so its stream is never null.
asio::awaitable<Result<std::unique_ptr<WsClient>>> WsClient::connect(std::string url, LiveNetLimits limits) {
  auto parsed = parse_client_url(url);
  if (!parsed) co_return fail(parsed.error());
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(asio::make_strand(executor));
  auto opened =
      co_await asio::co_spawn(impl->strand, open_within(impl, std::move(*parsed), limits), asio::use_awaitable);
  if (!opened.empty()) co_return fail(opened);
  co_return std::make_unique<WsClient>(std::move(impl));
}

// The local copy of `impl_` keeps the state alive if the WsClient is destroyed while the read
// waits; the destructor's abort then ends the read with an error. The other operations do the
// same.
asio::awaitable<std::variant<Bytes, WsEnd>> WsClient::read() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->read(), asio::use_awaitable);
}

asio::awaitable<std::variant<WsMessage, WsEnd>> WsClient::read_message() {
  auto impl = impl_;
  co_return co_await asio::co_spawn(impl->strand, impl->read_message(), asio::use_awaitable);
}

// `bytes` is a view that is not copied here, so the caller must keep the storage until the write
// completes.
asio::awaitable<bool> WsClient::write(ByteView bytes) {
  auto impl = impl_;
  auto error = co_await asio::co_spawn(impl->strand, impl->write(bytes, false), asio::use_awaitable);
  co_return error.empty();
}

asio::awaitable<Status> WsClient::write_text(std::string_view text) {
  auto impl = impl_;
  auto error = co_await asio::co_spawn(impl->strand, impl->write(as_bytes(text), true), asio::use_awaitable);
  if (!error.empty()) co_return fail(error);
  co_return ok_status();
}

asio::awaitable<void> WsClient::close_without_status() {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, impl->close(), asio::use_awaitable);
}

bool WsClient::tls() const { return impl_->ws.index() == 1; }

// Posted because the socket may be touched only on the strand. The call returns before the close
// has happened; pending reads and writes then end with an error.
void WsClient::abort() {
  asio::post(impl_->strand, [impl = impl_] {
    error_code ignored;
    impl->lowest().socket().close(ignored);
  });
}

}  // namespace kl::live::net
