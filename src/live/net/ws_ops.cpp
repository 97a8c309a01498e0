/*
 * Awaits one Beast operation on a plain server stream per function and hands back the outcome that
 * as_result produces. The coroutines keep references and views, not copies, so stream, buffers and
 * strings must outlive the await.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "live/net/async.hpp"
#include "live/net/ws.hpp"

namespace kl::live::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {}  // namespace

asio::awaitable<WsSizeResult> ws_read(WsServerStream& ws, beast::flat_buffer& buffer) {
  co_return co_await ws.async_read(buffer, as_result);
}

asio::awaitable<WsSizeResult> ws_read(WsServerStream& ws, RawBytes& bytes) {
  // The message is appended to what `bytes` already holds, and the vector ends trimmed to the
  // bytes received.
  auto buffer = asio::dynamic_buffer(bytes);
  co_return co_await ws.async_read(buffer, as_result);
}

asio::awaitable<WsSizeResult> ws_write(WsServerStream& ws, asio::const_buffer bytes) {
  co_return co_await ws.async_write(bytes, as_result);
}

asio::awaitable<WsResult> ws_close(WsServerStream& ws, const beast::websocket::close_reason& reason) {
  co_return co_await ws.async_close(reason, as_result);
}

// `head` is the start of the upgrade request, already read off the socket.
asio::awaitable<WsResult> ws_accept(WsServerStream& ws, asio::const_buffer head) {
  co_return co_await ws.async_accept(head, as_result);
}

asio::awaitable<WsResult> ws_accept(WsServerStream& ws, const beast::http::request<beast::http::empty_body>& request) {
  co_return co_await ws.async_accept(request, as_result);
}

asio::awaitable<WsResult> ws_handshake(WsServerStream& ws, std::string_view host, std::string_view target) {
  co_return co_await ws.async_handshake(host, target, as_result);
}

}  // namespace kl::live::net
