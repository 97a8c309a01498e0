/*
 * Keeps a table of render transports by id, a single slot for the node on offer, and a bounded
 * record of destroyed windows' labels. A link enters through add_transport and leaves through
 * remove_transport; end_transport in between only hands back the node's one-peer flag. A node
 * enters the slot by store_node, gets its announcement by record_announcement and leaves by
 * stop_advertising. The gone lock is taken inside the transports or node lock, never the other way
 * round, and new code must keep that order.
 */
#include "render/state.hpp"

#include <utility>

#include "platform/mdns/responder.hpp"
#include "platform/net/lan_addresses.hpp"

namespace kl {

namespace lnet = live::net;

Result<std::string> render_window_gate(bool suite, std::string_view label) {
  if (!suite) return fail("off: not the suite");
  if (label.starts_with("app-")) return std::string(label);
  return fail("not_allowed: app windows only");
}

RenderNodes::RenderNodes(boost::asio::any_io_executor executor, bool suite, RenderNodesOptions options)
    : executor_(std::move(executor)), suite_(suite), options_(std::move(options)) {
  // Only these two options get defaults here: responder_ was already initialised from
  // options_.make_responder before this body runs.
  if (!options_.lan_addresses) options_.lan_addresses = [] { return net::local_lan_addresses(); };
  if (!options_.random) options_.random = &live::system_random();
}

bool RenderNodes::gone(const std::string& label) {
  std::lock_guard guard(gone_lock_);
  return gone_.contains(label);
}

std::optional<std::uint64_t> RenderNodes::add_transport(std::string owner, lnet::QueueSender<Bytes> outgoing,
                                                        lnet::QueueReceiver<TransportEvent> events,
                                                        NodeBusy node_busy) {
  auto inbox = std::make_shared<RenderInbox>();
  inbox->events = std::move(events);
  std::lock_guard guard(transports_lock_);
  // Checked under the transports lock: on_window_destroyed marks the label first and removes
  // transports afterwards, so either this sees the mark or that clean-up finds the new entry. A
  // refusal leaves node_busy as it was.
  if (gone(owner)) return std::nullopt;
  const std::uint64_t id = next_id_.fetch_add(1);
  transports_.emplace(
      id, RenderTransportEntry{std::move(owner), std::move(outgoing), std::move(inbox), std::move(node_busy)});
  return id;
}

void RenderNodes::remove_transport(std::uint64_t id) {
  std::optional<RenderTransportEntry> taken;
  {
    std::lock_guard guard(transports_lock_);
    auto it = transports_.find(id);
    if (it == transports_.end()) return;
    // Moved out so that the entry's queue ends are destroyed after the lock is released.
    taken = std::move(it->second);
    transports_.erase(it);
  }
  // The node may admit its next peer; the socket task finds its outgoing queue closed.
  if (taken->node_busy) taken->node_busy->store(false);
}

void RenderNodes::end_transport(std::uint64_t id) {
  NodeBusy busy;
  {
    std::lock_guard guard(transports_lock_);
    auto it = transports_.find(id);
    if (it == transports_.end()) return;
    // Taken out of the entry: its later removal must not free the node from a newer peer.
    busy = std::move(it->second.node_busy);
  }
  if (busy) busy->store(false);
}

std::optional<RenderTransportEntry> RenderNodes::transport_of(std::uint64_t id, const std::string& owner) {
  std::lock_guard guard(transports_lock_);
  auto it = transports_.find(id);
  // An unknown id and another window's id get the same answer.
  if (it == transports_.end() || it->second.owner != owner) return std::nullopt;
  return it->second;
}

std::vector<std::uint64_t> RenderNodes::transports_owned_by(const std::string& owner) {
  std::vector<std::uint64_t> ids;
  std::lock_guard guard(transports_lock_);
  for (const auto& [id, entry] : transports_)
    if (entry.owner == owner) ids.push_back(id);
  return ids;
}

RenderNodes::Stored RenderNodes::store_node(std::shared_ptr<RenderNode> node) {
  std::lock_guard guard(node_lock_);
  if (node_) return Stored::busy;
  // A window destroyed while its advertise ran would leave a node nobody can stop.
  if (gone(node->owner)) return Stored::gone;
  node_ = std::move(node);
  return Stored::stored;
}

std::shared_ptr<RenderNode> RenderNodes::node_of(const std::string& owner) {
  std::lock_guard guard(node_lock_);
  if (node_ && node_->owner == owner) return node_;
  return nullptr;
}

std::shared_ptr<RenderNode> RenderNodes::current_node() {
  std::lock_guard guard(node_lock_);
  return node_;
}

bool RenderNodes::record_announcement(const std::shared_ptr<RenderNode>& node, std::string full_name,
                                      std::string host_name, std::uint64_t id) {
  std::lock_guard guard(node_lock_);
  // Compares the node itself, not its label, since the same window may have stopped and advertised
  // anew. On false the id is stored nowhere, so stop_advertising will not unregister it.
  if (node_ != node) return false;
  node_->service_name = std::move(full_name);
  node_->host_name = std::move(host_name);
  node_->registration = id;
  return true;
}

Result<std::shared_ptr<mdns::Mdns>> RenderNodes::responder() { return responder_.get(); }

std::shared_ptr<mdns::Mdns> RenderNodes::existing_responder() { return responder_.existing(); }

void RenderNodes::stop_advertising(const std::string& label) {
  std::shared_ptr<RenderNode> taken;
  {
    std::lock_guard guard(node_lock_);
    if (node_ && node_->owner == label) taken = std::exchange(node_, nullptr);
  }
  if (taken) {
    // The accept loop ends and closes the port; waiting accepts answer null.
    taken->stop.set(true);
    // Readable without the lock: once the node has left the slot, record_announcement no longer
    // writes to it.
    if (taken->registration) {
      if (auto r = existing_responder()) r->unregister(*taken->registration);
    }
  }
  // Runs even when the window had no node, and covers the links it connected itself. An id removed
  // meanwhile is ignored.
  for (auto id : transports_owned_by(label)) remove_transport(id);
}

void RenderNodes::on_window_destroyed(const std::string& label) {
  {
    std::lock_guard guard(gone_lock_);
    // A repeated label is not queued twice, which keeps the set and the deque in step. The 1025th
    // distinct label pushes out the oldest.
    if (gone_.insert(label).second) {
      gone_order_.push_back(label);
      if (gone_order_.size() > gone_kept) {
        gone_.erase(gone_order_.front());
        gone_order_.pop_front();
      }
    }
  }
  stop_advertising(label);
  for (auto id : transports_owned_by(label)) remove_transport(id);
}

}  // namespace kl
