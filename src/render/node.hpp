#pragma once
// The node this computer offers: advertising it under a tag, its accept loop, and the tasks
// that admit its peers one at a time over WebSocket on "/render".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "live/net/peer_places.hpp"
#include "render/state.hpp"

namespace kl {

// kl_render_advertise after the gate: the listener's port, or the refusal.
Result<std::uint16_t> advertise_node(RenderNodes& state, const std::string& label, std::string_view tag);

// Takes the node's connections until its stop signal is set: a private peer gets a place to
// send its request head in (the live server's places for heads), every other connection is
// closed at once.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, std::string owner,
                                         RenderNodes& state, live::net::Watched<bool> stop,
                                         live::net::QueueSender<std::uint64_t> accept_queue);

// One connection: its request head, then, when no other peer is being admitted or
// connected, the handshake (a connection that finds the node busy is closed unanswered), the
// transport of the advertising window, its id to the accept queue, and the socket loop until
// either side ends. Slow heads hold only places for heads, never the node's one peer.
boost::asio::awaitable<void> incoming_transport_task(boost::asio::ip::tcp::socket connection,
                                                     live::net::PeerPlaces::Place head_place, std::string owner,
                                                     NodeBusy node_busy, RenderNodes& state,
                                                     live::net::QueueSender<std::uint64_t> accept_queue);

// kl_render_accept after the gate: the next admitted transport's id, or none (no node of this
// window, the node stopped, or its queue ended).
boost::asio::awaitable<std::optional<std::uint64_t>> accept_next(RenderNodes& state, std::string label);

}  // namespace kl
