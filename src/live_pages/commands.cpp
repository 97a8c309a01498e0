// Live commands are keyed by the calling window's label; the view id that tablets add is read
// and ignored. Opens and starts may start a server thread and wait for it, so they run on the
// blocking pool; sends and receives wait for queues as coroutines on the runtime.
#include "live_pages/commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/detached.hpp"
#include "live/msg/envelope.hpp"
#include "live/msg/value.hpp"
#include "live_pages/addresses.hpp"
#include "live_pages/gates.hpp"
#include "live_pages/transports.hpp"
#include "platform/command_args.hpp"
#include "windows/app_windows.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;

namespace {

// Passes false for hub_allowed, so the hub is refused here; on success the result is the window's
// label, which the handlers use as the registry key.
Result<std::string> gate(LivePageCommands& c, CommandCall& call) {
  return live_window_gate(c.registry.suite(), call.window, false);
}

// A member of the `args` record, from an object by name or from an array by position.
const Json* record_member(const Json& record, std::string_view name, std::size_t position) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  return position < record.size() ? &record[position] : nullptr;
}

// On nullopt the caller returns without answering, because the refusal has already gone out
// through the args helpers.
std::optional<LiveOpenArgs> open_args(CommandCall& call) {
  auto record = args::required<Json>(call, "args");
  if (!record) return std::nullopt;
  if (!record->is_object() && !record->is_array()) {
    args::refuse(call, "args", args::type_message(*record, "struct OpenArgs"));
    return std::nullopt;
  }
  LiveOpenArgs out;
  // Returns false only when the call was refused. A missing optional field leaves its default in
  // place and counts as success, but a field that is present must be a string, so null is refused
  // here, unlike for the schema.
  auto text = [&](std::string_view name, std::size_t at, std::string& to, bool required) {
    const Json* v = record_member(*record, name, at);
    if (!v) {
      if (required) args::refuse(call, "args", "missing field `" + std::string(name) + "`");
      return !required;
    }
    if (!v->is_string()) {
      args::refuse(call, "args", args::type_message(*v, "a string"));
      return false;
    }
    to = v->get<std::string>();
    return true;
  };
  if (!text("kind", 0, out.kind, true) || !text("url", 1, out.url, false) || !text("app", 2, out.app, false))
    return std::nullopt;
  // A missing or null schema keeps the default of LiveOpenArgs; a number must fit 32 bits before
  // it is read, so it is never cut short.
  if (const Json* schema = record_member(*record, "schema", 3); schema && !schema->is_null()) {
    if (!args::fits<std::uint32_t>(*schema)) {
      args::refuse(call, "args", args::type_message(*schema, "u32"));
      return std::nullopt;
    }
    out.schema = schema->get<std::uint32_t>();
  }
  return out;
}

void session(LivePageCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  call.answer->json(c.registry.session_info_of(*label).json());
}

// The calling window goes along with the id so that close_owned can judge ownership. The answer is
// null whatever it finds, so closing twice is no error for the page.
void close(LivePageCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  c.registry.close_owned(*id, call.window);
  call.answer->null();
}

void open(LivePageCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  // The gate comes before the arguments, so a window that may not open anything gets the gate's
  // error even when its arguments are malformed too.
  if (!label) return call.answer->error(label.error());
  auto a = open_args(call);
  if (!a) return;
  auto id = open_transport(c.registry, *label, *a, c.website);
  if (!id) return call.answer->error(id.error());
  call.answer->json_text(number_reply(*id));
}

// The payload is the raw batch, so the transport's id travels in a header. "7" and "+7" name the
// same transport; a header that is missing, malformed or too large for 64 bits answers "missing
// id".
void send(LivePageCommands& c, CommandCall& call) {
  const auto header = plain_header(call, "x-kl-live");
  const auto id = header ? plain_decimal(*header) : std::nullopt;
  if (!id) return call.answer->error("missing id");
  auto bytes = body_bytes(call.payload);
  if (!bytes) return call.answer->error("expected bytes");
  // The handler returns before the coroutine finishes, so the window, id, bytes and answer are
  // captured as values of its own. The registry is held by reference and must outlive the task.
  spawn_detached(
      c.registry.runtime().executor(),
      [&registry = c.registry, window = call.window, id = *id, bytes = std::move(*bytes),
       answer = call.answer]() mutable -> asio::awaitable<void> {
        auto sent = co_await send_batch(registry, window, id, std::move(bytes));
        if (!sent)
          answer->error(sent.error());
        else
          answer->null();
      },
      "live send");
}

void recv(LivePageCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  // The answer is handed over with the call: receive_records replies when it has something, and
  // nothing here may answer after it.
  spawn_detached(c.registry.runtime().executor(), receive_records(c.registry, call.window, *id, call.answer),
                 "live receive");
}

void export_state(LivePageCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  auto server = c.registry.server_of(*label);
  if (!server) return call.answer->error("error: no session in this window");
  spawn_detached(
      c.registry.runtime().executor(),
      [server = std::move(*server), answer = call.answer]() mutable -> asio::awaitable<void> {
        // The sender travels to the server inside the Export request, and the coroutine waits on
        // the receiver without holding a thread.
        auto reply = lnet::make_one_shot<live::Value>();
        if (!server.inbox.put(lnet::Export{std::move(reply.sender)})) {
          answer->error("error: the session has stopped");
          co_return;
        }
        auto state = co_await reply.receiver.recv();
        // The request was accepted but no state came back, so the page gets the same error as when
        // the inbox refused it.
        if (!state) {
          answer->error("error: the session has stopped");
          co_return;
        }
        Bytes bytes = live::encode_value(*state);
        // Room for the whole state is reserved before the bytes are handed over; when there is
        // none, the page gets the busy error instead of a partial state.
        if (!answer->reserve(bytes.size())) co_return answer->error(std::string(busy_error));
        answer->bytes(std::move(bytes));
      },
      "live export");
}

// The app and schema an exported state names, read before any server sees it.
struct StartRecord {
  std::string app;
  std::uint32_t schema = 1;
};

// Reads just the two fields start_from needs. The first entry of a name decides even if its value
// has the wrong type: after "app" as a number, a later "app" as text is ignored and app stays
// empty. Without a usable schema it stays 1.
StartRecord start_record(live::ValueRef value) {
  StartRecord out;
  bool app_seen = false, schema_seen = false;
  for (auto entry : value.as_map()) {
    auto key = entry.key.as_text();
    if (!key) continue;
    if (*key == "app" && !app_seen) {
      app_seen = true;
      if (auto text = entry.value.as_text()) out.app = std::string(*text);
    } else if (*key == "schema" && !schema_seen) {
      schema_seen = true;
      if (auto n = entry.value.as_unsigned()) out.schema = std::uint32_t(*n);
    }
  }
  return out;
}

// Everything that can be refused from the payload is checked before the claim, so those errors
// leave nothing to undo. Once claimed, the window counts as busy, and the start must end in
// release_claim or settle.
void start_from(LivePageCommands& c, CommandCall& call) {
  auto label = gate(c, call);
  if (!label) return call.answer->error(label.error());
  const std::string slug = parse_window_label(*label).value_or("");
  auto bytes = body_bytes(call.payload);
  if (!bytes) return call.answer->error("expected bytes");
  auto decoded = live::decode_value({bytes->data(), bytes->size()}, live::state_depth_limit);
  if (!decoded) return call.answer->error("error: not a session state");
  // The record copies what it needs out of the decoded value, which is moved into the server's
  // start further down.
  const auto record = start_record(decoded->value);
  // An exported state can be started only in a window of the app it names.
  if (record.app != slug) return call.answer->error("not_allowed: another app's session");
  auto& registry = c.registry;
  // The claim holds the window while the server thread starts, so a second start meanwhile finds
  // it busy. A claim without a mark means a server or a start is already there.
  auto claim = registry.claim(*label, LiveRegistry::Busy::server_or_start);
  if (!claim) return call.answer->error(claim.error());
  if (!claim->mark) return call.answer->error("busy: this window already has a session");
  std::optional<std::filesystem::path> root;
  if (!registry.root().empty()) root = registry.root();
  auto started = lnet::start_live_server_thread(lnet::LiveServerStart{session_config(slug, record.schema), root,
                                                                      std::move(decoded->value),
                                                                      registry.options().limits, &registry.runtime()});
  if (!started) {
    // Without this the failed start would keep its claim, and later starts in this window would be
    // told it is busy.
    registry.release_claim(*label, claim->mark, true);
    return call.answer->error("error: " + started.error());
  }
  // Hands the running server to the registry under the mark taken above. Session info is read only
  // after this, so the reply describes the new session.
  if (auto settled = registry.settle(*label, claim->mark, slug, *started, std::nullopt); !settled)
    return call.answer->error(settled.error());
  call.answer->json(registry.session_info_of(*label).json());
}

// The event_loop handlers answer on the spot and must not wait. The task handlers only check their
// input and spawn a coroutine, while open and start_from may hold their thread until a server is
// up.
const CommandRow<LivePageCommands> rows[] = {
    {"kl_live_session", session, Runs::event_loop},
    {"kl_live_close", close, Runs::event_loop},
    {"kl_live_open", open, Runs::blocking},
    {"kl_live_send", send, Runs::task},
    {"kl_live_recv", recv, Runs::task},
    {"kl_live_export", export_state, Runs::task},
    {"kl_live_start_from", start_from, Runs::blocking},
};

}  // namespace

std::vector<CommandEntry> live_page_commands(LivePageCommands& context) {
  return bind_commands<LivePageCommands>(context, rows);
}

}  // namespace kl
