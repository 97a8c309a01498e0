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
#include "render/state.hpp"

namespace kl {

// kl_render_advertise after the gate: the listener's port, or the refusal.
Result<std::uint16_t> advertise_node(RenderNodes& state, const std::string& label, std::string_view tag);

// Takes the node's connections until its stop signal is set; admits a private peer when no
// other is being admitted or connected, and closes every other connection at once.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, std::string owner,
                                         RenderNodes& state, live::net::Watched<bool> stop,
                                         live::net::QueueSender<std::uint64_t> accept_queue);

// One admitted peer: the handshake, the transport of the advertising window, its id to the
// accept queue, then the socket loop until either side ends.
boost::asio::awaitable<void> incoming_transport_task(boost::asio::ip::tcp::socket connection, std::string owner,
                                                     NodeBusy node_busy, RenderNodes& state,
                                                     live::net::QueueSender<std::uint64_t> accept_queue);

// kl_render_accept after the gate: the next admitted transport's id, or none (no node of this
// window, the node stopped, or its queue ended).
boost::asio::awaitable<std::optional<std::uint64_t>> accept_next(RenderNodes& state, std::string label);

}  // namespace kl
