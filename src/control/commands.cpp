// The server's commands: argument decoding, the hub gate, answers. All run inline: none
// waits on anything but a lock held for a table operation or a bind.
#include "control/commands.hpp"

#include "base/labels.hpp"
#include "control/relay.hpp"
#include "control/server.hpp"
#include "platform/command_args.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

// Shared by `require_hub` and `reply`, so both refuse another window in the same words.
constexpr std::string_view only_the_hub = "not_allowed: only the hub";

// On false the call has already been answered, so the caller just returns.
bool hub_only(ControlCommands& c, CommandCall& call) {
  auto gate = require_hub(c.suite.suite_mode(), call.window);
  if (!gate) call.answer->error(gate.error());
  return gate.ok();
}

void start(ControlCommands& c, CommandCall& call) {
  if (!hub_only(c, call)) return;
  auto status = start_control(c.control);
  if (!status) return call.answer->error(status.error());
  call.answer->json(*status);
}

void stop(ControlCommands& c, CommandCall& call) {
  if (!hub_only(c, call)) return;
  stop_control(c.control);
  call.answer->null();
}

void server(ControlCommands& c, CommandCall& call) {
  if (!hub_only(c, call)) return;
  call.answer->json(control_server_status(c.control));
}

void new_token(ControlCommands& c, CommandCall& call) {
  if (!hub_only(c, call)) return;
  auto token = renew_control_token(c.control);
  if (!token) return call.answer->error(token.error());
  call.answer->json(Json(*token));
}

void drop_session(ControlCommands& c, CommandCall& call) {
  auto id = args::required<std::string>(call, "id");
  // Decoded before the gate, so a call without a proper id is refused for that, whichever window
  // sent it.
  if (!id || !hub_only(c, call)) return;
  call.answer->json(Json(drop_control_session(c.control, *id)));
}

// Brings the page's answer back to the request thread waiting in `relay_to_hub`; `id` is the
// number that function gave the page's script. Only the window is checked here, not suite mode.
void reply(ControlCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  auto answer = args::optional<Json>(call, "answer");
  // Two layers: an empty outer value means the argument could not be decoded, an empty inner one
  // that the page gave none, which is allowed.
  if (!answer) return;
  auto missing = args::optional<bool>(call, "missing");
  if (!missing) return;
  if (call.window != hub_label) return call.answer->error(std::string(only_the_hub));
  // With `missing` true the page's answer is replaced by the "not listening" error. The delivery
  // reports nothing back, so the page gets null even if the request has stopped waiting.
  deliver_hub_reply(*c.control.replies, *id, std::move(*answer), missing->value_or(false));
  call.answer->null();
}

// `relay_to_hub` posts its scripts to the event loop too, so a command that blocked here would
// hold up the hub's answers.
const CommandRow<ControlCommands> rows[] = {
    {"kl_control_start", start, Runs::event_loop},
    {"kl_control_stop", stop, Runs::event_loop},
    {"kl_control_server", server, Runs::event_loop},
    {"kl_control_new_token", new_token, Runs::event_loop},
    {"kl_control_drop_session", drop_session, Runs::event_loop},
    {"kl_control_reply", reply, Runs::event_loop},
};

}  // namespace

// The connect commands pass through this gate as well, so a change here reaches both sets.
Status require_hub(bool suite_mode, std::string_view window) {
  if (!suite_mode) return fail("off: not the suite");
  if (window != hub_label) return fail(std::string(only_the_hub));
  return ok_status();
}

std::vector<CommandEntry> control_commands(ControlCommands& context) {
  return bind_commands<ControlCommands>(context, rows);
}

}  // namespace kl
