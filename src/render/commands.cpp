// Every render-node command is keyed by the calling window's label and passes the render
// gate first. Commands that wait (for a peer, a message, room in a queue, the network) run as
// coroutines on strands of the runtime; the rest answer during the call.
#include "render/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/detached.hpp"
#include "live_pages/addresses.hpp"
#include "platform/command_args.hpp"
#include "render/links.hpp"
#include "render/node.hpp"
#include "render/tags.hpp"

namespace kl {

namespace asio = boost::asio;

namespace {

// The label this yields is what the handlers pass on to find the window's node and transports, so
// a handler must not act on the nodes without it.
Result<std::string> gate(RenderCommands& c, CommandCall& call) {
  return render_window_gate(c.nodes.suite(), call.window);
}

// The `args` record, an object or an array; otherwise the refusal is answered.
const Json* args_record(CommandCall& call, std::string_view record_name, std::optional<Json>& holder) {
  // The caller owns the holder because the returned pointer points into it; the record is valid
  // only as long as the holder is left alone.
  holder = args::required<Json>(call, "args");
  if (!holder) return nullptr;
  if (!holder->is_object() && !holder->is_array()) {
    args::refuse(call, "args", args::type_message(*holder, record_name));
    return nullptr;
  }
  return &*holder;
}

// A required member of type T; answers the refusal and gives none when it is missing or wrong.
template <class T>
std::optional<T> member(CommandCall& call, const Json& record, std::string_view name, std::size_t position,
                        std::string_view expected) {
  const Json* v = args::record_member(record, name, position);
  if (!v) {
    args::refuse(call, "args", "missing field `" + std::string(name) + "`");
    return std::nullopt;
  }
  // The conversion below runs only on a value this check has accepted, so a wrong type ends in a
  // refusal to the page.
  if (!args::fits<T>(*v)) {
    args::refuse(call, "args", args::type_message(*v, expected));
    return std::nullopt;
  }
  return v->get<T>();
}

// Each call gets a strand of its own, so a command that waits does not hold up the others. The
// argument is either a lambda that returns a coroutine or, as in recv, a coroutine already made.
// The coroutines outlast the handler: they take copies of the label and answer but only a
// reference to the nodes, which must outlive them.
template <class F>
void spawn(RenderCommands& c, F&& make) {
  spawn_detached(asio::make_strand(c.nodes.executor()), std::forward<F>(make), "render command");
}

void advertise(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  std::optional<Json> holder;
  const Json* record = args_record(call, "struct AdArgs", holder);
  // A null record, like an empty member below, means the refusal has already been answered;
  // answering again here would reply twice to one call.
  if (!record) return;
  auto tag = member<std::string>(call, *record, "tag", 0, "a string");
  if (!tag) return;
  auto port = advertise_node(c.nodes, *label, *tag);
  if (!port) return call.answer->error(port.error());
  call.answer->json_text("{\"port\":" + std::to_string(*port) + "}");
}

// Replies null whether or not this window was advertising, so a page may call it without knowing.
void unadvertise(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  c.nodes.stop_advertising(*label);
  call.answer->null();
}

void accept(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  spawn(c, [&nodes = c.nodes, label = *label, answer = call.answer]() -> asio::awaitable<void> {
    // An empty id means that the window has no node or that the node has stopped; the page gets
    // null for both, not an error.
    auto id = co_await accept_next(nodes, label);
    if (id)
      answer->json_text(number_reply(*id));
    else
      answer->null();
  });
}

void recv(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  // The answer goes along into the coroutine, which replies itself once there is something to
  // deliver.
  spawn(c, receive_render_records(c.nodes, *label, *id, call.answer));
}

void send(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  // The payload is the message itself, so the transport id travels in a header. A missing header
  // and one that is not a plain decimal get the same reply.
  const auto header = plain_header(call, "x-kl-render");
  const auto id = header ? plain_decimal(*header) : std::nullopt;
  if (!id) return call.answer->error("missing id");
  auto bytes = body_bytes(call.payload);
  if (!bytes) return call.answer->error("expected bytes");
  // Checked before anything is queued, so an oversized message never takes room in the transport's
  // outgoing queue.
  if (bytes->size() > render_message_max) return call.answer->error("error: message too large");
  // The lambda is mutable so that the captured bytes can be moved on into the queue instead of
  // copied.
  spawn(c,
        [&nodes = c.nodes, label = *label, id = *id, bytes = std::move(*bytes),
         answer = call.answer]() mutable -> asio::awaitable<void> {
          auto sent = co_await send_render_message(nodes, label, id, std::move(bytes));
          if (!sent)
            answer->error(sent.error());
          else
            answer->null();
        });
}

// Unlike the other handlers, this one reads the id before the gate, so a malformed id is refused
// for any window. The transport is looked up by id and label together, which keeps one window from
// closing another's link. An unknown id is answered with null as well, so closing twice does no
// harm.
void close(RenderCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  // A refused window changes nothing and is not told.
  if (auto label = gate(c, call); label && c.nodes.transport_of(*id, *label)) c.nodes.remove_transport(*id);
  call.answer->null();
}

void connect(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  std::optional<Json> holder;
  const Json* record = args_record(call, "struct ConnectArgs", holder);
  if (!record) return;
  auto host = member<std::string>(call, *record, "host", 0, "a string");
  if (!host) return;
  auto port = member<std::uint16_t>(call, *record, "port", 1, "u16");
  if (!port) return;
  spawn(c,
        [&nodes = c.nodes, label = *label, a = ConnectArgs{*host, *port},
         answer = call.answer]() -> asio::awaitable<void> {
          auto id = co_await connect_transport(nodes, label, a);
          if (id)
            answer->json_text(number_reply(*id));
          else
            answer->error(id.error());
        });
}

void browse(RenderCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  std::optional<Json> holder;
  const Json* record = args_record(call, "struct BrowseArgs", holder);
  if (!record) return;
  std::optional<std::uint64_t> ms;
  // A missing "ms" and an explicit null both leave the value empty, and browse_window then chooses
  // the window; only a value of the wrong type is refused.
  if (const Json* v = args::record_member(*record, "ms", 0); v && !v->is_null()) {
    if (!args::fits<std::uint64_t>(*v)) return args::refuse(call, "args", args::type_message(*v, "u64"));
    ms = v->get<std::uint64_t>();
  }
  spawn(c, [&nodes = c.nodes, window = browse_window(ms), answer = call.answer]() -> asio::awaitable<void> {
    auto list = co_await browse_render_nodes(nodes, window);
    if (list)
      answer->json_text(std::move(*list));
    else
      answer->error(list.error());
  });
}

// The two handlers that only drop state are marked event_loop. The advertise handler answers
// during the call too but is a task: it opens a listener and announces the node before it returns.
const CommandRow<RenderCommands> render_rows[] = {
    {"kl_render_advertise", advertise, Runs::task}, {"kl_render_unadvertise", unadvertise, Runs::event_loop},
    {"kl_render_accept", accept, Runs::task},       {"kl_render_recv", recv, Runs::task},
    {"kl_render_send", send, Runs::task},           {"kl_render_close", close, Runs::event_loop},
    {"kl_render_connect", connect, Runs::task},     {"kl_render_browse", browse, Runs::task},
};

}  // namespace

std::vector<CommandEntry> render_commands(RenderCommands& context) {
  return bind_commands<RenderCommands>(context, render_rows);
}

}  // namespace kl
