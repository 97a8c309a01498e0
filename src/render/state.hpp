#pragma once
// The render-node state: the transports of every window (outgoing links a window connected,
// incoming ones the node admitted), the node this computer offers, and the render nodes' own
// mDNS responder. Setup makes one; every render-node command, the accept loop and the socket
// tasks share it until the process ends.
//
// Locks: `node`, `transports` and `responder` are plain locks, each held only for a lookup or
// an update, never while waiting and never two at once.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "live/crypto/random.hpp"
#include "live/net/async.hpp"
#include "live/net/ws.hpp"
#include "live_pages/records.hpp"
#include "live_pages/registry.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/mdns/responder.hpp"

namespace kl {

// One message in either direction is at most this long.
inline constexpr std::size_t render_message_max = std::size_t(8) << 20;

// The page's end of a transport's event queue. A receive holds `lock` for its whole long
// poll; `held` keeps events taken from the queue that no answer had room for yet.
// The same inbox as the live page transports': one receive drains both the same way.
using RenderInbox = TransportInbox;

// The node's one-peer flag: true from a peer's admission until its handshake failed or its
// transport was removed.
using NodeBusy = std::shared_ptr<std::atomic<bool>>;

struct RenderTransportEntry {
  std::string owner;
  live::net::QueueSender<Bytes> outgoing;
  std::shared_ptr<RenderInbox> inbox;
  NodeBusy node_busy;  // incoming transports only
  // Sends wait for room in the outgoing queue; one at a time keeps them in call order.
  std::shared_ptr<live::net::AsyncLock> sending = std::make_shared<live::net::AsyncLock>();
};

// The ids of admitted incoming transports, in admission order; one accept at a time drains it.
struct AcceptQueue {
  live::net::AsyncLock lock;
  live::net::QueueReceiver<std::uint64_t> ids;
};

struct RenderNode {
  std::string owner;
  // Set once the announcement is registered: its full name, its host name and its id with
  // the responder.
  std::optional<std::string> service_name;
  std::string host_name;
  std::optional<std::uint64_t> registration;
  // Set to true when the node ends: the accept loop and every waiting accept watch it.
  live::net::Watched<bool> stop{false};
  std::shared_ptr<AcceptQueue> accept_queue;
};

struct RenderNodesOptions {
  live::net::LiveNetLimits limits;
  // This computer's LAN addresses, for the announcement.
  std::function<std::vector<std::string>()> lan_addresses;
  // Gives the render nodes their mDNS responder on first use; the program's one responder by default.
  std::function<Result<std::shared_ptr<mdns::Mdns>>()> make_responder;
  // The host name's random bytes.
  live::RandomSource* random = nullptr;
  // Ids an advertising page has not taken yet; a peer admitted past this is let go at once.
  std::size_t accept_queue_max = 1024;
};

class RenderNodes {
 public:
  RenderNodes(boost::asio::any_io_executor executor, bool suite, RenderNodesOptions options);
  RenderNodes(const RenderNodes&) = delete;
  RenderNodes& operator=(const RenderNodes&) = delete;

  bool suite() const { return suite_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  const RenderNodesOptions& options() const { return options_; }

  // Registers a transport and gives its id; none (nothing registered) when the owner window
  // is gone.
  std::optional<std::uint64_t> add_transport(std::string owner, live::net::QueueSender<Bytes> outgoing,
                                             live::net::QueueReceiver<TransportEvent> events, NodeBusy node_busy);
  void remove_transport(std::uint64_t id);
  // The transport's socket task has ended: the node may take its next peer, while the entry
  // stays until the page closes it, so that the page still reads how the link ended.
  void end_transport(std::uint64_t id);
  // A copy of the entry when `owner` owns the transport.
  std::optional<RenderTransportEntry> transport_of(std::uint64_t id, const std::string& owner);
  std::vector<std::uint64_t> transports_owned_by(const std::string& owner);

  // The node slot.
  enum class Stored { stored, busy, gone };
  Stored store_node(std::shared_ptr<RenderNode> node);
  // The node of this label, when it owns the slot.
  std::shared_ptr<RenderNode> node_of(const std::string& owner);
  // The node now in the slot, whoever owns it.
  std::shared_ptr<RenderNode> current_node();
  // Records the announcement in `node` when it is still in the slot; false otherwise.
  bool record_announcement(const std::shared_ptr<RenderNode>& node, std::string full_name, std::string host_name,
                           std::uint64_t id);

  // The render nodes' responder, made on first use; "mdns: …" when it cannot be made.
  Result<std::shared_ptr<mdns::Mdns>> responder();
  // The responder when it exists, never made for this.
  std::shared_ptr<mdns::Mdns> existing_responder();

  // Ends the window's node (when it owns it) and removes every transport it owns.
  void stop_advertising(const std::string& label);
  // The window clean-up: its node, its transports, and its label never served again.
  void on_window_destroyed(const std::string& label);

 private:
  bool gone(const std::string& label);

  boost::asio::any_io_executor executor_;
  const bool suite_;
  RenderNodesOptions options_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex transports_lock_;
  std::map<std::uint64_t, RenderTransportEntry> transports_;
  std::mutex node_lock_;
  std::shared_ptr<RenderNode> node_;
  // A leaf lock of its own.
  mdns::ResponderSlot responder_{options_.make_responder};

  // Destroyed windows' labels: a command of such a window still under way registers nothing.
  // The most recent ones are enough. A leaf lock, taken inside the others.
  static constexpr std::size_t gone_kept = 1024;
  std::mutex gone_lock_;
  std::set<std::string> gone_;
  std::deque<std::string> gone_order_;
};

// "off: not the suite" (checked first), or the label of an app window, or
// "not_allowed: app windows only".
Result<std::string> render_window_gate(bool suite, std::string_view label);

// Appends the event's record; false for a close, which ends an answer.
inline bool write_render_event(Bytes& out, const TransportEvent& event) { return write_transport_event(out, event); }

}  // namespace kl
