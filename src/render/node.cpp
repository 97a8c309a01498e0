#include "render/node.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "live/net/async.hpp"
#include "render/addresses.hpp"
#include "render/socket.hpp"
#include "render/tags.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

net::IpAddress ip_of(const asio::ip::address& a) {
  if (a.is_v4()) return net::IpAddress::v4(a.to_v4().to_bytes());
  auto b = a.to_v6().to_bytes();
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.begin(), b.end(), bytes.begin());
  return net::IpAddress::v6(bytes);
}

}  // namespace

namespace {

// A listener on every IPv4 address at a port the system picks.
Result<std::shared_ptr<tcp::acceptor>> open_listener(const asio::strand<asio::any_io_executor>& strand) {
  auto listener = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  const tcp::endpoint any(asio::ip::address_v4::any(), 0);
  if (listener->open(any.protocol(), ec); !ec) listener->bind(any, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("error: " + ec.message());
  return listener;
}

// The node's service on the network's mDNS, under `tag`, with this computer's addresses.
Status announce_node(RenderNodes& state, const std::shared_ptr<RenderNode>& node, const std::string& tag,
                     std::uint16_t port) {
  const auto texts = state.options().lan_addresses();
  std::vector<net::IpAddress> addresses;
  for (const auto& t : texts)
    if (auto ip = net::IpAddress::parse(t)) addresses.push_back(*ip);
  if (addresses.empty()) return fail("offline: no network address");
  auto host = random_host_name("klrender", *state.options().random);
  if (!host) return fail(host.error());
  auto service = mdns::describe_service(std::string(render_service_type), tag, *host, addresses, port, {});
  if (!service) return fail("mdns: " + service.error());
  std::string full_name = service->full_name();
  auto responder = state.responder();
  if (!responder) return fail(responder.error());
  auto registration = (*responder)->register_service(*service);
  if (!registration) return fail("mdns: " + registration.error());
  // A node stopped while it was being announced is not left on the network: nothing would
  // ever withdraw its announcement.
  if (!state.record_announcement(node, std::move(full_name), *host, *registration))
    (*responder)->unregister(*registration);
  return ok_status();
}

}  // namespace

Result<std::uint16_t> advertise_node(RenderNodes& state, const std::string& label, std::string_view given) {
  auto tag = valid_render_tag(given);
  if (!tag) return fail("error: bad tag");
  if (state.current_node()) return fail("busy: this computer is already offering to render");

  auto strand = asio::make_strand(state.executor());
  auto listener = open_listener(strand);
  if (!listener) return fail(listener.error());
  error_code ec;
  const auto bound = (*listener)->local_endpoint(ec);
  if (ec) return fail(ec.message());
  const std::uint16_t port = bound.port();

  auto node = std::make_shared<RenderNode>();
  node->owner = label;
  node->accept_queue = std::make_shared<AcceptQueue>();
  auto ids = lnet::make_queue<std::uint64_t>([](const std::uint64_t&) { return std::size_t(1); });
  node->accept_queue->ids = std::move(ids.receiver);
  switch (state.store_node(node)) {
    case RenderNodes::Stored::busy:
      return fail("busy: this computer is already offering to render");
    case RenderNodes::Stored::gone:
      return fail("error: the window has closed");
    case RenderNodes::Stored::stored:
      break;
  }
  spawn_detached(strand, accept_loop(*listener, label, state, node->stop, std::move(ids.sender)),
                 "render node accept loop");

  // From here every failure ends the node again, and with it the window's transports.
  if (auto announced = announce_node(state, node, *tag, port); !announced) {
    state.stop_advertising(label);
    return fail(announced.error());
  }
  return port;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::string owner, RenderNodes& state,
                                  lnet::Watched<bool> stop, lnet::QueueSender<std::uint64_t> accept_queue) {
  auto node_busy = std::make_shared<std::atomic<bool>>(false);
  const auto& limits = state.options().limits;
  auto heads = lnet::PeerPlaces::make(limits.max_heads, limits.max_heads_per_address);
  auto stopped = [](bool s) { return s; };
  for (;;) {
    // Each connection gets a strand of its own for its task.
    auto strand = asio::make_strand(state.executor());
    auto got = co_await (listener->async_accept(strand, lnet::as_result) || stop.until(stopped));
    if (got.index() == 1) break;
    auto [ec, connection] = std::move(std::get<0>(got));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;
    error_code peer_ec;
    const auto peer = connection.remote_endpoint(peer_ec);
    if (peer_ec || !is_private_address(ip_of(peer.address()))) {
      connection.close(peer_ec);
      continue;
    }
    auto place = heads->take(peer.address());
    if (!place) {
      connection.close(peer_ec);
      continue;
    }
    spawn_detached(
        strand,
        incoming_transport_task(std::move(connection), std::move(*place), owner, node_busy, state, accept_queue),
        "render node transport");
  }
  error_code ignored;
  listener->close(ignored);
}

asio::awaitable<void> incoming_transport_task(tcp::socket connection, lnet::PeerPlaces::Place head_place,
                                              std::string owner, NodeBusy node_busy, RenderNodes& state,
                                              lnet::QueueSender<std::uint64_t> accept_queue) {
  const auto& limits = state.options().limits;
  // One peer at a time: the exchange admits exactly one connection while the flag is clear.
  bool admitted = false;
  auto admit = [&] { return admitted = !node_busy->exchange(true); };
  auto ws = co_await accept_render_socket(boost::beast::tcp_stream(std::move(connection)), limits,
                                          std::move(head_place), admit);
  if (!ws) {
    if (admitted) node_busy->store(false);
    co_return;
  }
  auto outgoing = lnet::make_queue<Bytes>(message_weight);
  auto events = lnet::make_queue<TransportEvent>(event_weight);
  auto id = state.add_transport(owner, std::move(outgoing.sender), std::move(events.receiver), node_busy);
  if (!id) {
    node_busy->store(false);
    co_return;
  }
  events.sender.put(TransportOpen{});
  // Ids the page never takes are bounded: a peer that keeps reconnecting to a node whose page
  // does not accept is let go.
  const bool queued = accept_queue.queued_bytes() < state.options().accept_queue_max && accept_queue.put(*id);
  accept_queue.reset();
  if (!queued) {
    // The node stopped and nobody waits for its peers: the connection ends without a close
    // frame.
    state.remove_transport(*id);
    co_return;
  }
  co_await run_render_socket(std::move(ws), std::move(events.sender), std::move(outgoing.receiver),
                             limits.event_queue_bytes, limits.handshake_wait);
  state.end_transport(*id);
}

asio::awaitable<std::optional<std::uint64_t>> accept_next(RenderNodes& state, std::string label) {
  auto node = state.node_of(label);
  if (!node) co_return std::nullopt;
  std::shared_ptr<AcceptQueue> queue = node->accept_queue;
  // The node may have ended since: then only the queue is awaited, and it ends with the node.
  std::optional<lnet::Watched<bool>> stop;
  if (state.node_of(label) == node) stop = node->stop;
  node.reset();
  auto turn = co_await queue->lock.lock();
  if (!stop) co_return co_await queue->ids.recv();
  auto got = co_await (queue->ids.recv() || stop->until([](bool s) { return s; }));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::get<0>(got);
}

}  // namespace kl
