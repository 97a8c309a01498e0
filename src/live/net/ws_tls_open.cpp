/*
 * Opens and closes the client's TLS WebSocket. Once the connection is up, tls_handshake has to
 * succeed before ws_handshake, whose upgrade request travels through the encrypted layer; ws_close
 * ends the WebSocket.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "live/net/async.hpp"
#include "live/net/ws_tls.hpp"

namespace kl::live::net {

namespace asio = boost::asio;

namespace {}  // namespace

asio::awaitable<WsResult> ws_close(TlsWs& ws, const boost::beast::websocket::close_reason& reason) {
  co_return co_await ws.async_close(reason, as_result);
}

// next_layer() is the TLS stream directly beneath the WebSocket framing.
asio::awaitable<WsResult> tls_handshake(TlsWs& ws) {
  co_return co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, as_result);
}

asio::awaitable<WsResult> ws_handshake(TlsWs& ws, std::string_view host, std::string_view target) {
  co_return co_await ws.async_handshake(host, target, as_result);
}

}  // namespace kl::live::net
