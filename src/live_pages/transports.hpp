#pragma once
// Page transports: numbered byte pipes between a page and a live session. A local transport
// joins the window's own session in memory as its trusted connection; a join transport is a
// WebSocket the shell opens for the page to another computer's session or the website relay.
// Nothing here reads the bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "live/net/async.hpp"
#include "live/session/driver.hpp"
#include "live_pages/registry.hpp"
#include "platform/command.hpp"

namespace kl {

struct LiveOpenArgs {
  std::string kind;
  std::string url;
  std::string app;
  std::optional<std::uint32_t> schema;
};

// The configuration of a window's new session.
live::LiveServerConfig session_config(const std::string& app, std::uint32_t schema);

// kl_live_open after the gate, on the blocking pool (a local open may start a server): the new
// transport's id, or the refusal.
Result<std::uint64_t> open_transport(LiveRegistry& registry, const std::string& label, const LiveOpenArgs& args,
                                     const std::string& website);

// kl_live_send's batch, forwarded message by message in order; waits while the transport's
// queue is full.
boost::asio::awaitable<Status> send_batch(LiveRegistry& registry, std::string label, std::uint64_t id, Bytes batch);

// kl_live_recv: the records that have arrived, waiting for the first; answered on `answer`.
// One receive's answer from a transport's inbox: a long poll for the first event, then what
// is already queued, within the answer's size and the bytes in flight to the page. No inbox
// (the transport is unknown or not the caller's) answers a "gone" close record.
boost::asio::awaitable<void> receive_from_inbox(std::shared_ptr<TransportInbox> inbox, std::shared_ptr<Answer> answer);
boost::asio::awaitable<void> receive_records(LiveRegistry& registry, std::string label, std::uint64_t id,
                                             std::shared_ptr<Answer> answer);

// The two tasks behind transports, on the shared runtime.
boost::asio::awaitable<void> local_transport_pump(live::net::QueueReceiver<live::PeerItem> channel,
                                                  live::net::QueueSender<TransportEvent> events, std::size_t room);
boost::asio::awaitable<void> join_socket_task(std::string url, live::net::QueueSender<TransportEvent> events,
                                              live::net::QueueReceiver<Bytes> outgoing,
                                              live::net::LiveNetLimits limits);

}  // namespace kl
