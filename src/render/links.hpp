#pragma once
// A window's render links as the page uses them: connecting to a node, receiving what came,
// sending one message, and finding the nodes of the local network.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/command.hpp"
#include "platform/mdns/mdns.hpp"
#include "render/state.hpp"

namespace kl {

struct ConnectArgs {
  std::string host;
  std::uint16_t port = 0;
};

// kl_render_connect after the gate: the new transport's id, or the refusal. Runs on a strand,
// which the transport's socket task then keeps.
boost::asio::awaitable<Result<std::uint64_t>> connect_transport(RenderNodes& state, std::string label,
                                                                ConnectArgs args);

// kl_render_recv after the gate: the records that have arrived, waiting for the first.
boost::asio::awaitable<void> receive_render_records(RenderNodes& state, std::string label, std::uint64_t id,
                                                    std::shared_ptr<Answer> answer);

// kl_render_send after the gate and the checks of the call: queues one message, waiting while
// the transport's outgoing queue is full.
boost::asio::awaitable<Status> send_render_message(RenderNodes& state, std::string label, std::uint64_t id,
                                                   Bytes message);

// The service's addresses that the private rule accepts, in the responder's order.
std::vector<net::IpAddress> private_service_addresses(const mdns::ResolvedService& service);

// kl_render_browse after the gate: the nodes heard within `window`, as compact JSON.
boost::asio::awaitable<Result<std::string>> browse_render_nodes(RenderNodes& state, std::chrono::milliseconds window);

}  // namespace kl
