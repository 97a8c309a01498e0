/*
 * Runs the reads and writes of the TLS WebSocket, each awaiting one Beast operation and returning
 * its outcome; the bytes passed in must stay alive until then.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "live/net/async.hpp"
#include "live/net/ws_tls.hpp"

namespace kl::live::net {

namespace asio = boost::asio;

namespace {}  // namespace

asio::awaitable<WsSizeResult> ws_read(TlsWs& ws, boost::beast::flat_buffer& buffer) {
  co_return co_await ws.async_read(buffer, as_result);
}

asio::awaitable<WsSizeResult> ws_write(TlsWs& ws, asio::const_buffer bytes) {
  co_return co_await ws.async_write(bytes, as_result);
}

}  // namespace kl::live::net
