#include "live_reach/relay.hpp"

#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "live/net/async.hpp"
#include "live_pages/addresses.hpp"
#include "live_pages/gates.hpp"
#include "live_reach/relay_wire.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A message for the relay socket, in the writer's queue.
struct RelayOut {
  enum Kind { binary, text, close } kind = binary;
  Bytes bytes;
};
using WriterQueue = lnet::QueueSender<RelayOut>;

std::size_t out_weight(const RelayOut& m) { return m.bytes.size(); }

RelayOut text_out(std::string_view text) { return {RelayOut::text, Bytes(text.begin(), text.end())}; }

auto until_set() {
  return [](bool set) { return set; };
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(lnet::as_result);
}

// What the reading side hands the client: a message with the inbox credit of its bytes, or the
// connection's end.
struct Incoming {
  std::variant<lnet::WsMessage, lnet::WsEnd> got;
  lnet::InboxCredit credit;
};

// Reads the relay socket on its own, so that the client may stop waiting for it without
// cancelling a read (which would leave the connection unusable for the goodbye). Reading pauses
// while the joiners' frames waiting in the session's inbox reach the LAN peers' bound, and
// while the server holds its senders back for the host window.
asio::awaitable<void> relay_reader(std::shared_ptr<lnet::WsClient> ws, lnet::QueueSender<Incoming> out,
                                   lnet::Watched<std::size_t> pending, std::size_t pause_at, lnet::Watched<bool> held) {
  for (;;) {
    co_await pending.until([pause_at](std::size_t p) { return p < pause_at; });
    co_await lnet::until_not_held(held);
    auto got = co_await ws->read_message();
    if (auto* end = std::get_if<lnet::WsEnd>(&got)) {
      out.put(Incoming{std::move(*end), {}});
      co_return;
    }
    const std::size_t size = std::get<lnet::WsMessage>(got).bytes.size();
    pending.update([size](std::size_t& p) { p += size; });
    if (!out.put(Incoming{std::move(got), lnet::InboxCredit(pending, size)})) co_return;
  }
}

// One per relay connection: sends the queue's messages in order. After a close message (the
// closing handshake drains to the relay's end), when the queue is closed and empty, or when a
// send fails, it closes the socket and ends; `done` settles as it goes.
asio::awaitable<void> relay_writer(std::shared_ptr<lnet::WsClient> ws, lnet::QueueReceiver<RelayOut> queue,
                                   lnet::OneShotSender<bool> done) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;
    if (next->kind == RelayOut::close) {
      co_await ws->close_without_status();
      break;
    }
    bool sent = true;
    if (next->kind == RelayOut::text)
      sent = (co_await ws->write_text(to_string(next->bytes))).ok();
    else
      sent = co_await ws->write({next->bytes.data(), next->bytes.size()});
    if (!sent) break;
  }
  ws->abort();
  queue.reset();
  done.send(true);
}

// One per joiner: the session's frames for it go to the relay as data frames, its close as a
// drop frame. The writer's queue takes a joiner's frames only while it has room, so a relay that
// reads slowly lets them wait in the joiner's own channel, where the session's backlog bound
// cuts the joiner as it cuts a LAN peer (`cut` is then set and the joiner is dropped at once).
asio::awaitable<void> relay_pump(lnet::QueueReceiver<live::PeerItem> channel, WriterQueue writer, std::uint32_t client,
                                 lnet::Watched<bool> cut, std::size_t room) {
  const auto drop = [&] { writer.put(RelayOut{RelayOut::binary, relay_drop_frame(client)}); };
  for (;;) {
    auto next = co_await (channel.recv() || cut.until(until_set()));
    if (next.index() == 1) co_return drop();
    auto& item = std::get<0>(next);
    // The session dropped the joiner without a close item: nothing is sent.
    if (!item) co_return;
    if (auto* frame = std::get_if<live::OutFrame>(&*item)) {
      RelayOut out{RelayOut::binary, relay_data_frame(client, *frame->bytes)};
      auto put = co_await (writer.put_when_room(std::move(out), room) || cut.until(until_set()));
      if (put.index() == 1) co_return drop();
      if (!std::get<0>(put)) co_return;
      continue;
    }
    // The close reason stays with the session.
    co_return drop();
  }
}

enum class Outcome { lost, stopped, final_close };

struct ConnectionEnd {
  Outcome outcome = Outcome::lost;
  lnet::WsEnd close;
  bool said_ready = false;
};

struct RelayConnection {
  const lnet::LiveServerHandle& server;
  const RelayOptions& options;
  lnet::Watched<bool>& stop;
  asio::any_io_executor executor;
  std::shared_ptr<lnet::WsClient> ws;
  WriterQueue writer;
  // Relay client id to session connection id.
  std::map<std::uint32_t, live::ConnId> clients;
  ConnectionEnd end;

  void on_text(std::string_view text) {
    auto t = json_string_field(text, "t");
    if (!t) return;
    if (*t == "ready") {
      end.said_ready = true;
      relay_status_message(server, relay_ready(json_string_field(text, "room").value_or(""),
                                               relay_max_clients(json_string_field(text, "max_clients"))));
    } else if (*t == "closed") {
      relay_status_message(server, relay_closing(json_string_field(text, "reason").value_or("")));
    }
  }

  void joined(std::uint32_t client) {
    auto known = clients.find(client);
    // A client id the relay gives again replaces its connection: the old one is gone first, so
    // the session never keeps a connection nobody can reach.
    if (known != clients.end()) {
      server.inbox.put(lnet::PeerGone{known->second});
      clients.erase(known);
    }
    if (clients.size() >= options.limits.max_connections) {
      writer.put(RelayOut{RelayOut::binary, relay_drop_frame(client)});
      return;
    }
    const live::ConnId conn = server.next_conn->fetch_add(1);
    auto [items_tx, items_rx] = lnet::make_peer_channel();
    lnet::Watched<bool> cut(false);
    lnet::PeerChannel channel{std::move(items_tx), [cut] { cut.set(true); }};
    spawn_detached(executor, relay_pump(std::move(items_rx), writer, client, cut, options.limits.inbox_pause_bytes),
                   "relay pump");
    clients[client] = conn;
    server.inbox.put(lnet::NewPeer{std::move(channel), conn, "relay", false});
  }

  void on_binary(Bytes& message, lnet::InboxCredit& credit) {
    auto frame = read_relay_frame({message.data(), message.size()});
    if (!frame) return;
    auto known = clients.find(frame->client);
    switch (frame->kind) {
      case RelayFrame::joined:
        return joined(frame->client);
      case RelayFrame::data:
        if (known == clients.end()) return;
        server.inbox.put(lnet::PeerMessage{known->second, live::RawBytes(frame->payload.begin(), frame->payload.end()),
                                           std::move(credit)});
        return;
      case RelayFrame::left:
        if (known == clients.end()) return;
        server.inbox.put(lnet::PeerGone{known->second});
        clients.erase(known);
        return;
      default:
        return;
    }
  }

  // Reads until the connection is over.
  asio::awaitable<void> read(lnet::QueueReceiver<Incoming>& incoming) {
    for (;;) {
      auto next = co_await (incoming.recv() || stop.until(until_set()));
      if (next.index() == 1) {
        writer.put(text_out(relay_end_text));
        writer.put(RelayOut{RelayOut::close, {}});
        end.outcome = Outcome::stopped;
        co_return;
      }
      auto& in = std::get<0>(next);
      if (!in) co_return;
      if (auto* closed = std::get_if<lnet::WsEnd>(&in->got)) {
        if (is_final_relay_close(closed->code)) {
          end.outcome = Outcome::final_close;
          end.close = std::move(*closed);
        }
        co_return;
      }
      auto& message = std::get<lnet::WsMessage>(in->got);
      if (message.text)
        on_text(to_string(message.bytes));
      else
        on_binary(message.bytes, in->credit);
    }
  }

  // Every joiner is gone to the session, then the writer gets its last moments.
  asio::awaitable<void> clean_up(lnet::OneShotReceiver<bool>& writer_done) {
    for (const auto& [client, conn] : clients) server.inbox.put(lnet::PeerGone{conn});
    clients.clear();
    writer.reset();
    (void)co_await (writer_done.recv() || sleep_for(options.writer_wait));
  }
};

// Runs one registered relay connection to its end.
asio::awaitable<ConnectionEnd> run_connection(std::shared_ptr<lnet::WsClient> ws, const lnet::LiveServerHandle& server,
                                              lnet::Watched<bool>& stop, const RelayOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  auto [writer_tx, writer_rx] = lnet::make_queue<RelayOut>(out_weight);
  auto [done_tx, done_rx] = lnet::make_one_shot<bool>();
  spawn_detached(executor, relay_writer(ws, std::move(writer_rx), std::move(done_tx)), "relay writer");
  auto [incoming_tx, incoming_rx] = lnet::make_queue<Incoming>();
  spawn_detached(executor,
                 relay_reader(ws, std::move(incoming_tx), lnet::Watched<std::size_t>(0),
                              options.limits.inbox_pause_bytes, server.held),
                 "relay reader");
  RelayConnection connection{server, options, stop, executor, std::move(ws), std::move(writer_tx), {}, {}};
  co_await connection.read(incoming_rx);
  co_await connection.clean_up(done_rx);
  // The reading side goes: a reader still waiting for a message ends with the socket, which the
  // writer closes as it ends.
  incoming_rx.reset();
  co_return std::move(connection.end);
}

using Attempt = Result<std::unique_ptr<lnet::WsClient>>;

// A connection attempt within the deadline, or nothing when the stop came first: the attempt
// then finishes on its own and its connection, if any, is closed.
asio::awaitable<std::optional<Attempt>> connect_unless_stopped(const std::string& url, const RelayOptions& options,
                                                               lnet::Watched<bool>& stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = lnet::make_one_shot<Attempt>();
  spawn_detached(
      executor,
      [url, limits = options.limits, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        tx.send(co_await lnet::WsClient::connect(url, limits));
      },
      "relay connect attempt");
  auto got = co_await (rx.recv() || stop.until(until_set()));
  if (got.index() == 1) co_return std::nullopt;
  auto& attempt = std::get<0>(got);
  if (!attempt) co_return Attempt(fail("connection attempt lost"));
  co_return std::move(*attempt);
}

}  // namespace

void relay_status_message(const lnet::LiveServerHandle& server, live::LiveMessage status) {
  server.inbox.put(lnet::Inject{std::move(status)});
}

asio::awaitable<void> relay_client(std::string url, std::string ticket, lnet::LiveServerHandle server,
                                   lnet::Watched<bool> stop, RelayOptions options) {
  auto delay = options.first_backoff;
  for (;;) {
    if (stop.get()) co_return relay_status_message(server, relay_stopped());
    std::optional<std::string> error;
    auto attempt = co_await connect_unless_stopped(url, options, stop);
    if (!attempt) co_return relay_status_message(server, relay_stopped());
    if (!*attempt) {
      error = attempt->error();
    } else {
      std::shared_ptr<lnet::WsClient> ws = std::move(**attempt);
      // The registration goes before the writer starts, so it is always the first message.
      if (auto sent = co_await ws->write_text(relay_registration(ticket)); !sent) {
        error = sent.error();
        ws->abort();
      } else {
        auto end = co_await run_connection(std::move(ws), server, stop, options);
        if (end.outcome == Outcome::stopped) co_return relay_status_message(server, relay_stopped());
        if (end.outcome == Outcome::final_close)
          co_return relay_status_message(server, relay_closed(end.close.code, end.close.reason));
        // Only a relay that took the registration earns a quick retry; one that keeps accepting
        // and dropping the connection is tried ever more slowly.
        if (end.said_ready) delay = options.first_backoff;
      }
    }
    if (error) relay_status_message(server, relay_reconnecting(*error));
    relay_status_message(server, relay_reconnecting(std::nullopt));
    if (options.on_wait) options.on_wait(delay);
    (void)co_await (sleep_for(delay) || stop.until(until_set()));
    delay = std::min(delay * 2, options.longest_backoff);
  }
}

Status start_relay(const std::string& window, LiveRegistry& registry, const std::string& website, const RelayArgs& args,
                   const RelayOptions& options) {
  auto label = live_window_gate(registry.suite(), window, false);
  if (!label) return fail(label.error());
  if (!check_relay_url(args.url, website, "host")) return fail("not_allowed: not the site's relay");
  if (args.ticket.empty() || args.ticket.size() > 256) return fail("error: bad ticket");
  return registry.replace_relay(*label, [&](const lnet::LiveServerHandle& server) {
    lnet::Watched<bool> stop(false);
    // A client that ends by an exception has lost its socket: the page hears that it stopped,
    // as after any other end of the client.
    spawn_detached(server.executor, relay_client(args.url, args.ticket, server, stop, options), "relay client",
                   [server] { relay_status_message(server, relay_stopped()); });
    return stop;
  });
}

namespace {

std::optional<RelayArgs> relay_args(CommandCall& call) {
  auto record = args::required<Json>(call, "args");
  if (!record) return std::nullopt;
  if (!record->is_object() && !record->is_array()) {
    args::refuse(call, "args", args::type_message(*record, "struct RelayArgs"));
    return std::nullopt;
  }
  RelayArgs out;
  auto text = [&](std::string_view name, std::size_t at, std::string& to) {
    const Json* v = nullptr;
    if (record->is_object()) {
      auto it = record->find(name);
      if (it != record->end()) v = &*it;
    } else if (at < record->size()) {
      v = &(*record)[at];
    }
    if (!v) {
      args::refuse(call, "args", "missing field `" + std::string(name) + "`");
      return false;
    }
    if (!v->is_string()) {
      args::refuse(call, "args", args::type_message(*v, "a string"));
      return false;
    }
    to = v->get<std::string>();
    return true;
  };
  if (!text("url", 0, out.url) || !text("ticket", 1, out.ticket)) return std::nullopt;
  return out;
}

void relay(RelayCommands& c, CommandCall& call) {
  auto a = relay_args(call);
  if (!a) return;
  auto started = start_relay(call.window, c.registry, c.website, *a, c.options);
  if (!started) return call.answer->error(started.error());
  call.answer->null();
}

void relay_stop(RelayCommands& c, CommandCall& call) {
  auto label = live_window_gate(c.registry.suite(), call.window, false);
  if (!label) return call.answer->error(label.error());
  c.registry.stop_relay(*label);
  call.answer->null();
}

const CommandRow<RelayCommands> relay_rows[] = {
    {"kl_live_relay", relay, Runs::task},
    {"kl_live_relay_stop", relay_stop, Runs::event_loop},
};

}  // namespace

std::vector<CommandEntry> relay_commands(RelayCommands& context) {
  return bind_commands<RelayCommands>(context, relay_rows);
}

}  // namespace kl
