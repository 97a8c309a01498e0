#pragma once
// The relay client: one outgoing WebSocket from a hosting window's session to the website's
// relay, registered as the host of a room. The relay carries the room's joiners over that one
// socket; each joiner becomes a connection of the session, as a LAN peer does. The client runs
// on the live server's own thread and talks to the session only through its inbox.
//
//   kl_live_relay {args: {url, ticket}}  starts (or restarts) the window's relay client
//   kl_live_relay_stop                   ends it
//
// The host's pages learn how the relay stands from "relay" session messages (relay_wire.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "live/msg/envelope.hpp"
#include "live/net/async.hpp"
#include "live/net/server.hpp"
#include "live_pages/registry.hpp"
#include "platform/commands.hpp"

namespace kl {

struct RelayArgs {
  std::string url;
  std::string ticket;
};

// The client's times and bounds. The bounds are the LAN peers' own (`limits`): a connection
// attempt ends past `connect_deadline`, reading pauses while `inbox_pause_bytes` of joiners'
// frames wait in the session's inbox, and a joiner whose unsent bytes pass
// `peer_backlog_bytes` is dropped by the session as a LAN peer would be.
struct RelayOptions {
  live::net::LiveNetLimits limits;
  std::chrono::milliseconds first_backoff = std::chrono::milliseconds(500);
  std::chrono::milliseconds longest_backoff = std::chrono::milliseconds(30000);
  // The longest wait for the writer at the end of a connection.
  std::chrono::milliseconds writer_wait = std::chrono::milliseconds(2000);
  // Told of every wait before the next attempt, with its length (tests follow the back-off).
  std::function<void(std::chrono::milliseconds)> on_wait;
};

struct RelayCommands {
  LiveRegistry& registry;
  // The website's base address; only its relay's host address of a room is accepted.
  std::string website;
  RelayOptions options;
};

std::vector<CommandEntry> relay_commands(RelayCommands& context);

// The body of kl_live_relay: checks, then starts the client on the session's server thread,
// ending the session's previous client. Fails with the page's error text.
Status start_relay(const std::string& window, LiveRegistry& registry, const std::string& website, const RelayArgs& args,
                   const RelayOptions& options);

// Sends a "relay" status to the session's host connections; a closed inbox drops it.
void relay_status_message(const live::net::LiveServerHandle& server, live::LiveMessage status);

// The client task: ends only when `stop` turns true or the relay closes with a final code.
boost::asio::awaitable<void> relay_client(std::string url, std::string ticket, live::net::LiveServerHandle server,
                                          live::net::Watched<bool> stop, RelayOptions options);

}  // namespace kl
