/*
 * Opens a page's transports and moves records between the page and a live session, either hosted
 * by its own window or joined over a WebSocket. In both cases events flow through a queue into a
 * TransportInbox, which `receive_records` drains into answers, while `send_batch` pushes messages
 * the other way through the entry's link. `local_transport_pump` feeds the queue from the window's
 * own server and `join_socket_task` feeds it from the socket. Waiting for room in the queues
 * passes a slow reader's pace back to the sender.
 */
#include "live_pages/transports.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "live_pages/addresses.hpp"
#include "platform/commands.hpp"
#include "windows/app_windows.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A receive answers what has arrived up to about this much; its last record may pass it.
constexpr std::size_t answer_bytes = std::size_t(4) << 20;

// The window's own connection into `server`, registered with it at once; what the page's
// transport needs besides.
struct LocalParts {
  lnet::LocalPeer peer;
  LiveRegistry::LocalOpen open;
  lnet::QueueSender<TransportEvent> events;
};

// The peer is opened on the server before the registry knows the transport, so a caller whose
// `attach_local` fails has to report this connection gone. The queue's sender stays with the
// caller in `parts.events`; its receiver goes into the inbox.
LocalParts local_parts(const std::string& label, std::uint64_t id, const LiveServerHandle& server) {
  LocalParts parts;
  parts.peer = lnet::open_local_peer(server);
  auto events = lnet::make_queue<TransportEvent>(event_weight);
  auto inbox = std::make_shared<TransportInbox>();
  inbox->events = std::move(events.receiver);
  parts.events = std::move(events.sender);
  parts.open = {id, LiveTransportEntry{label, std::move(inbox), LocalLink{server.inbox, parts.peer.conn, server.held}}};
  return parts;
}

Result<std::uint64_t> open_local(LiveRegistry& registry, const std::string& label, const std::string& slug,
                                 const LiveOpenArgs& args, std::uint64_t id) {
  if (!args.app.empty() && args.app != slug) return fail("not_allowed: another app's session");
  auto claim = registry.claim(label, LiveRegistry::Busy::local_or_start);
  if (!claim) return fail(claim.error());
  LiveServerHandle server;
  LocalParts parts;
  // A non-zero mark makes this call the one that must start the server, and its outcome must then
  // reach `settle` or `release_claim`, or the window stays busy.
  if (claim->mark) {
    std::optional<std::filesystem::path> root;
    if (!registry.root().empty()) root = registry.root();
    auto started = lnet::start_live_server_thread(lnet::LiveServerStart{session_config(slug, args.schema.value_or(1)),
                                                                        root, std::nullopt, registry.options().limits,
                                                                        &registry.runtime()});
    if (!started) {
      registry.release_claim(label, claim->mark, false);
      return fail("error: " + started.error());
    }
    server = std::move(*started);
    parts = local_parts(label, id, server);
    // On failure `settle` has stopped the server already, so no PeerGone is needed here.
    if (auto settled = registry.settle(label, claim->mark, slug, server, std::move(parts.open)); !settled)
      return fail(settled.error());
  } else {
    server = std::move(*claim->server);
    parts = local_parts(label, id, server);
    if (auto attached = registry.attach_local(label, server.session_id, std::move(parts.open)); !attached) {
      // Unlike after a failed `settle`, this server was not stopped, so the connection opened by
      // `local_parts` has to be taken back.
      server.inbox.put(lnet::PeerGone{parts.peer.conn});
      return fail(attached.error());
    }
  }
  // Put before the pump starts, so that the open record precedes the first message.
  parts.events.put(TransportOpen{});
  spawn_detached(registry.runtime().executor(),
                 local_transport_pump(std::move(parts.peer.messages), std::move(parts.events),
                                      registry.options().limits.event_queue_bytes),
                 "live local transport");
  return id;
}

Result<std::uint64_t> open_join(LiveRegistry& registry, const std::string& label, const LiveOpenArgs& args,
                                const std::string& website, std::uint64_t id) {
  if (!is_lan_live_url(args.url) && !check_relay_url(args.url, website, "join"))
    return fail("not_allowed: not a live session's address");
  auto outgoing = lnet::make_queue<Bytes>(message_weight);
  auto events = lnet::make_queue<TransportEvent>(event_weight);
  auto inbox = std::make_shared<TransportInbox>();
  inbox->events = std::move(events.receiver);
  // A window destroyed meanwhile gets no socket.
  if (!registry.add_transport(id, LiveTransportEntry{label, std::move(inbox), JoinLink{std::move(outgoing.sender)}}))
    return id;
  // Its reader and writer race queue waits on a pool of threads: a strand, as Asio's
  // cancellation asks.
  spawn_detached(
      asio::make_strand(registry.runtime().executor()),
      join_socket_task(args.url, std::move(events.sender), std::move(outgoing.receiver), registry.options().limits),
      "live join socket");
  return id;
}

}  // namespace

live::LiveServerConfig session_config(const std::string& app, std::uint32_t schema) {
  live::LiveServerConfig config;
  config.app = app;
  config.token = "";
  config.default_people_limit = 20;
  config.log_cap = 10000;
  config.schema = schema;
  config.open = false;
  config.skip_pairing = false;
  return config;
}

Result<std::uint64_t> open_transport(LiveRegistry& registry, const std::string& label, const LiveOpenArgs& args,
                                     const std::string& website) {
  const std::string slug = parse_window_label(label).value_or("");
  const std::uint64_t id = registry.take_transport_id();
  if (args.kind == "join") return open_join(registry, label, args, website, id);
  if (args.kind == "local") return open_local(registry, label, slug, args, id);
  return fail("error: kind is local or join");
}

asio::awaitable<Status> send_batch(LiveRegistry& registry, std::string label, std::uint64_t id, Bytes batch) {
  auto entry = registry.transport_of(id, label);
  if (!entry) co_return fail("closed: no such connection");
  // Views into `batch`, which lives in the coroutine's frame as a by-value parameter and so
  // outlasts the waits below.
  std::vector<std::string_view> messages;
  const bool whole = walk_batch({reinterpret_cast<const char*>(batch.data()), batch.size()},
                                [&](std::string_view m) { messages.push_back(m); });
  // Held until the coroutine returns: two batches sent at once do not interleave, even while one
  // waits for room.
  auto in_order = co_await entry->sending->lock();
  const auto& limits = registry.options().limits;
  for (auto m : messages) {
    // A queue whose reader has gone drops the message: the page learns of the end from its
    // next receive. Each item is a named value before it is awaited on: g++ 12 mishandles an
    // aggregate built inside a co_await's operands.
    if (auto* local = std::get_if<LocalLink>(&entry->link)) {
      co_await lnet::until_not_held(local->held);
      lnet::LiveServerCommand command = lnet::LocalMessage{local->connection, Bytes(m.begin(), m.end())};
      co_await local->server.put_when_room(std::move(command), limits.inbox_pause_bytes);
    } else {
      Bytes bytes(m.begin(), m.end());
      co_await std::get<JoinLink>(entry->link).outgoing.put_when_room(std::move(bytes), limits.event_queue_bytes);
    }
  }
  // Messages walked before the break have been sent by now, so sending the entire batch again
  // would repeat them.
  if (!whole) co_return fail("error: truncated batch");
  co_return ok_status();
}

// Waits for the first event only, then adds whatever is already there until the answer is full or
// a record ends it. An event that was taken but does not fit goes back to the front of `held`,
// which is read before the queue, so order is kept.
asio::awaitable<void> receive_from_inbox(std::shared_ptr<TransportInbox> inbox, std::shared_ptr<Answer> answer) {
  Bytes out;
  if (!inbox) {
    // Also reached for a join that `add_transport` refused: `open_join` still answers an id, and a
    // receive on it reports "gone".
    write_transport_event(out, TransportClose{"gone", 0});
    answer->bytes(std::move(out));
    co_return;
  }
  auto turn = co_await inbox->lock.lock();
  std::optional<TransportEvent> event;
  if (!inbox->held.empty()) {
    event = std::move(inbox->held.front());
    inbox->held.pop_front();
  } else {
    event = co_await inbox->events.recv();
  }
  if (!event) {
    write_transport_event(out, TransportClose{"closed", 0});
    answer->bytes(std::move(out));
    co_return;
  }
  // Events leave the queue only into an answer that has room among the bytes in flight to the
  // page; what does not fit waits for the next receive.
  std::size_t reserved = 0;
  auto fits = [&](const TransportEvent& e) {
    const std::size_t size = record_size(e);
    // `reserve` is asked for the running total, not the increment: with 100 reserved and a record
    // of 50 it gets 150.
    if (!answer->reserve(reserved + size)) return false;
    reserved += size;
    return true;
  };
  if (!fits(*event)) {
    inbox->held.push_front(std::move(*event));
    answer->error(std::string(busy_error));
    co_return;
  }
  bool more = write_transport_event(out, *event);
  // The size is tested before each record, so with 4194303 bytes written one more is still added,
  // whatever its size, if `fits` agrees.
  while (more && out.size() < answer_bytes) {
    if (!inbox->held.empty()) {
      event = std::move(inbox->held.front());
      inbox->held.pop_front();
    } else {
      event = inbox->events.try_recv();
    }
    if (!event) break;
    if (!fits(*event)) {
      inbox->held.push_front(std::move(*event));
      break;
    }
    more = write_transport_event(out, *event);
  }
  turn.release();
  answer->bytes(std::move(out));
}

asio::awaitable<void> receive_records(LiveRegistry& registry, std::string label, std::uint64_t id,
                                      std::shared_ptr<Answer> answer) {
  std::shared_ptr<TransportInbox> inbox;
  // Only the inbox is kept: the entry's copy and its link go before the long poll starts, so a
  // waiting receive does not hold a link that `close_live_transport` means to drop.
  if (auto entry = registry.transport_of(id, label)) inbox = entry->inbox;
  co_await receive_from_inbox(std::move(inbox), std::move(answer));
}

asio::awaitable<void> local_transport_pump(lnet::QueueReceiver<live::PeerItem> channel,
                                           lnet::QueueSender<TransportEvent> events, std::size_t room) {
  for (;;) {
    auto item = co_await channel.recv();
    // The server dropped the connection without a close item, or has ended.
    if (!item) co_return;
    if (auto* frame = std::get_if<live::OutFrame>(&*item)) {
      TransportEvent event = TransportMessage{*frame->bytes};
      // A full queue stops the pump here, so the server's channel is not read further until the
      // page catches up.
      if (!co_await events.put_when_room(std::move(event), room)) co_return;
      continue;
    }
    events.put(TransportClose{std::get<live::OutClose>(*item).reason, 0});
    co_return;
  }
}

asio::awaitable<void> join_socket_task(std::string url, lnet::QueueSender<TransportEvent> events,
                                       lnet::QueueReceiver<Bytes> outgoing, lnet::LiveNetLimits limits) {
  auto connected = co_await lnet::WsClient::connect(url, limits);
  if (!connected) {
    // No open record comes first: the page sees a failed connect as a transport whose only record
    // is this close.
    events.put(TransportClose{"connect: " + connected.error(), 0});
    co_return;
  }
  std::shared_ptr<lnet::WsClient> ws = std::move(*connected);
  events.put(TransportOpen{});

  // One reader and one writer; whichever ends first says how the transport ended, once.
  lnet::Watched<bool> ended(false);
  std::atomic<bool> told{false};
  // Both coroutines may call this, but only the first call counts. After a failed write, for
  // example, the page gets code 1006, and the end that the reader then meets is dropped.
  auto finish = [&](std::optional<TransportClose> close) {
    if (told.exchange(true)) return;
    if (close) events.put(std::move(*close));
    ended.set(true);
  };

  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await ws->read();
      if (auto* end = std::get_if<lnet::WsEnd>(&got)) {
        finish(TransportClose{end->reason, end->code});
        co_return;
      }
      TransportEvent event = TransportMessage{std::move(std::get<Bytes>(got))};
      if (!co_await events.put_when_room(std::move(event), limits.event_queue_bytes)) {
        // Nobody reads the transport any more.
        finish(std::nullopt);
        ws->abort();
        co_return;
      }
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      // Index 0 is the queue's answer, index 1 the end told by the reader; without the second, a
      // quiet page would keep this task waiting after the socket has closed.
      auto next = co_await (outgoing.recv() || ended.until([](bool e) { return e; }));
      if (next.index() == 1) co_return;
      auto& message = std::get<0>(next);
      if (!message) {
        // The page or the window closed the transport.
        finish(std::nullopt);
        co_await ws->close_without_status();
        ws->abort();
        co_return;
      }
      if (!co_await ws->write({message->data(), message->size()})) {
        finish(TransportClose{"closed", 1006});
        ws->abort();
        co_return;
      }
    }
  };
  // Waits for both, which keeps the locals they capture by reference alive. The lambdas are named
  // for a like reason: a coroutine lambda still uses its captures after the call has returned.
  co_await (reader() && writer());
}

}  // namespace kl
