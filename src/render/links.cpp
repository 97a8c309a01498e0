/*
 * Connecting opens a socket, makes one queue for outgoing messages and one for events, registers
 * the page's ends under a new id and leaves the other ends to a detached socket task. Receiving
 * and sending then find the transport by id and label and work on its queues, not on the socket.
 * Browsing is separate: it gathers mDNS answers until a deadline and lists each usable node once.
 */
#include "render/links.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "base/detached.hpp"
#include "base/text.hpp"
#include "live_pages/transports.hpp"
#include "platform/commands.hpp"
#include "render/addresses.hpp"
#include "render/socket.hpp"
#include "render/tags.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;

namespace {

// Lets a page pass an IPv6 host as a URL writes it: "[::1]" becomes "::1" before parsing.
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

// The transport's socket task on the connecting side.
asio::awaitable<void> transport_task(std::unique_ptr<RenderSocket> socket, lnet::QueueSender<TransportEvent> events,
                                     lnet::QueueReceiver<Bytes> outgoing, RenderNodes& state, std::uint64_t id) {
  const auto& limits = state.options().limits;
  co_await run_render_socket(std::move(socket), std::move(events), std::move(outgoing), limits.event_queue_bytes,
                             limits.handshake_wait);
  // Comes after the socket has finished, so the transport is not reported as ended while messages
  // may still move. The task holds the state by reference, so the state must outlive it.
  state.end_transport(id);
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> connect_transport(RenderNodes& state, std::string label, ConnectArgs args) {
  // Only a literal address parses, so no name is looked up, and the private-range test judges the
  // very address that is then connected to.
  auto ip = net::IpAddress::parse(strip_brackets(args.host));
  if (!ip) co_return fail("not_allowed: an address, not a name");
  if (!is_private_address(*ip)) co_return fail("not_allowed: this network's computers only");
  if (args.port == 0) co_return fail("error: bad port");
  auto socket = co_await connect_render_socket(*ip, args.port, state.options().limits);
  if (!socket) co_return fail("connect: " + socket.error());
  auto outgoing = lnet::make_queue<Bytes>(message_weight);
  auto events = lnet::make_queue<TransportEvent>(event_weight);
  // The accepting side passes its node's busy flag as the last argument; an outgoing link occupies
  // no node, hence the null.
  auto id = state.add_transport(label, std::move(outgoing.sender), std::move(events.receiver), nullptr);
  // A window destroyed meanwhile keeps no link.
  if (!id) co_return fail("error: the window has closed");
  // Queued before the socket task starts, so the open event comes ahead of anything the peer
  // sends.
  events.sender.put(TransportOpen{});
  spawn_detached(co_await asio::this_coro::executor,
                 transport_task(std::move(*socket), std::move(events.sender), std::move(outgoing.receiver), state, *id),
                 "render transport");
  co_return *id;
}

asio::awaitable<void> receive_render_records(RenderNodes& state, std::string label, std::uint64_t id,
                                             std::shared_ptr<Answer> answer) {
  // Only the inbox is kept, so the wait does not hold on to the transport's entry. For an unknown
  // id or another window's, it stays null and receive_from_inbox deals with that.
  std::shared_ptr<RenderInbox> inbox;
  if (auto entry = state.transport_of(id, label)) inbox = entry->inbox;
  co_await receive_from_inbox(std::move(inbox), std::move(answer));
}

asio::awaitable<Status> send_render_message(RenderNodes& state, std::string label, std::uint64_t id, Bytes message) {
  auto entry = state.transport_of(id, label);
  if (!entry) co_return fail("closed: no such connection");
  // Held until the coroutine ends. Putting a message may suspend, and without the lock a later
  // send on the same transport could overtake it.
  auto in_order = co_await entry->sending->lock();
  // Waits while the socket task is behind: a page cannot pile up messages without bound.
  if (!co_await entry->outgoing.put_when_room(std::move(message), state.options().limits.event_queue_bytes))
    co_return fail("closed: the other end left");
  co_return ok_status();
}

std::vector<net::IpAddress> private_service_addresses(const mdns::ResolvedService& service) {
  std::vector<net::IpAddress> out;
  for (const auto& a : service.addresses) {
    // The scope is the interface the announcement came in on; a page's address carries none.
    auto plain = a.is_v4() ? a : net::IpAddress::v6(a.bytes());
    if (is_private_address(plain)) out.push_back(plain);
  }
  return out;
}

asio::awaitable<Result<std::string>> browse_render_nodes(RenderNodes& state, std::chrono::milliseconds window) {
  // This computer's own node, once announced, is not listed; another node that announces the
  // same tag (and so the same full name) from another host still is.
  std::optional<std::string> own_name, own_host;
  // Name and host are copied together; the comparison in the loop tests only the name before it
  // reads both.
  if (auto node = state.current_node(); node && node->service_name) {
    own_name = node->service_name;
    own_host = node->host_name;
  }
  auto responder = state.responder();
  if (!responder) co_return fail(responder.error());
  auto search = (*responder)->browse(std::string(render_service_type));
  if (!search) co_return fail("mdns: " + search.error());
  // Fixed once, so the window bounds the whole search and a steady run of events cannot prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + window;
  const std::string suffix = "." + std::string(render_service_type);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> tags;
  while (auto event = co_await (*search)->next(deadline)) {
    if (event->kind != mdns::BrowseEvent::Kind::resolved) continue;
    const auto& s = event->service;
    if (own_name && ascii_iequal(s.full_name, *own_name) && ascii_iequal(s.host, *own_host)) continue;
    // The size test demands at least one character before the suffix, so the tag cut out below is
    // never empty.
    if (s.full_name.size() <= suffix.size() || !s.full_name.ends_with(suffix)) continue;
    auto tag = valid_render_tag(std::string_view(s.full_name).substr(0, s.full_name.size() - suffix.size()));
    if (!tag || std::find(tags.begin(), tags.end(), *tag) != tags.end()) continue;
    std::optional<net::IpAddress> host;
    for (const auto& a : rank_found_addresses(private_service_addresses(s)))
      if (!is_link_local_v6(a)) {
        host = a;
        break;
      }
    if (!host) continue;
    // Noted only once a usable address was found: a node skipped for lack of one can still be
    // listed when a later event brings it. After that, the first answer for a tag wins.
    tags.push_back(*tag);
    nlohmann::ordered_json node;
    node["tag"] = *tag;
    node["name"] = *tag;
    node["host"] = host->text();
    node["port"] = s.port;
    list.push_back(std::move(node));
  }
  search->reset();
  co_return list.dump();
}

}  // namespace kl
