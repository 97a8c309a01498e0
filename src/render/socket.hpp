#pragma once
// The WebSocket of a render link, the same on both sides: the node's end after its handshake
// on "/render", the connecting window's end after its handshake to the node. Both ride on the
// draining TCP stream, so a close frame we send (1009 for a message past the bound) reaches
// a peer that is still sending instead of being lost to a reset.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "live/net/async.hpp"
#include "live/net/peer_places.hpp"
#include "live/net/ws.hpp"
#include "live_pages/records.hpp"
#include "platform/net/address.hpp"

namespace kl {

using RenderSocket = boost::beast::websocket::stream<live::net::LiveTcpStream>;

// Looks at the upgrade request: none lets the handshake go on; otherwise the whole refusal to
// write. A path other than exactly "/render" (a query does not count, an empty path is "/")
// gets 404 "not found". A request with an `Origin` is a browser page of some web site
// reaching into the local network: 403 "forbidden".
std::optional<std::string_view> render_handshake_callback(
    const boost::beast::http::request<boost::beast::http::empty_body>& request);

// The node's side: the opening handshake on `stream` within `limits.handshake_wait`, its
// request head read in `head_place` (cut when a newcomer takes it); once the head has
// arrived and passed the path and origin checks, `admit` decides whether the handshake goes
// on. None when it failed, timed out, was refused or not admitted (the connection is then
// closed; one not admitted gets no answer).
boost::asio::awaitable<std::unique_ptr<RenderSocket>> accept_render_socket(boost::beast::tcp_stream stream,
                                                                           live::net::LiveNetLimits limits,
                                                                           live::net::PeerPlaces::Place head_place,
                                                                           std::function<bool()> admit);

// "ws://a.b.c.d:port/render", or "ws://[v6]:port/render".
std::string render_url(const net::IpAddress& ip, std::uint16_t port);

// The connecting side: TCP and the handshake within `limits.connect_deadline`; "timed out"
// past it, else the library's text.
boost::asio::awaitable<Result<std::unique_ptr<RenderSocket>>> connect_render_socket(net::IpAddress ip,
                                                                                    std::uint16_t port,
                                                                                    live::net::LiveNetLimits limits);

// Carries whole binary messages between the socket and the transport's queues until either
// side ends; `events` gets the end as the page must see it (nothing when the page's side
// closed the outgoing queue). Stops reading while `event_room` bytes wait for the page. Runs
// on one strand: its reader and writer share the socket.
boost::asio::awaitable<void> run_render_socket(std::unique_ptr<RenderSocket> socket,
                                               live::net::QueueSender<TransportEvent> events,
                                               live::net::QueueReceiver<Bytes> outgoing, std::size_t event_room,
                                               std::chrono::milliseconds close_wait);

}  // namespace kl
