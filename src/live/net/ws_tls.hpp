#pragma once
// The client's TLS WebSocket, for ws.cpp. Its operations are compiled in files of their own
// (ws_tls_io.cpp, ws_tls_open.cpp), as the plain stream's are in ws_ops.cpp: Beast's
// operations over a TLS stream are the largest templates of the program, and together in one
// file they took a compiler past 2 GB of memory.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "live/net/ws.hpp"

namespace kl::live::net {

using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

boost::asio::awaitable<WsSizeResult> ws_read(TlsWs& ws, boost::beast::flat_buffer& buffer);
boost::asio::awaitable<WsSizeResult> ws_write(TlsWs& ws, boost::asio::const_buffer bytes);
boost::asio::awaitable<WsResult> ws_close(TlsWs& ws, const boost::beast::websocket::close_reason& reason);
// The TLS client handshake, then the WebSocket's.
boost::asio::awaitable<WsResult> tls_handshake(TlsWs& ws);
boost::asio::awaitable<WsResult> ws_handshake(TlsWs& ws, std::string_view host, std::string_view target);

}  // namespace kl::live::net
