#include "control/relay.hpp"

#include "base/labels.hpp"
#include "control/requests.hpp"
#include "platform/app.hpp"

namespace kl {

namespace {

// A JSON string, every character past ASCII escaped: a valid JavaScript string literal.
std::string js_string(const std::string& text) {
  return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

Json hub_not_listening() { return jsonrpc_error(nullptr, -32603, "Studio's hub is not listening"); }

std::string hub_listener_script(std::uint64_t id, const Json& message, const std::string& session) {
  const std::string message_text = message.dump(-1, ' ', true, Json::error_handler_t::replace);
  return "(function(){var f=window.__klDesktopControl;if(typeof f!=='function')return false;f(" + std::to_string(id) +
         ",JSON.parse(" + js_string(message_text) + "),{id:" + js_string(session) + "});return true;})()";
}

HubAnswer relay_to_hub(ControlServer& server, const Json& message, const std::string& session) {
  auto replies = server.replies;
  const std::uint64_t id = replies->next_id();
  auto channel = std::make_shared<ReplyChannel>();
  replies->enter(id, channel);
  // Windows are looked up and scripts run on the event-loop thread; what goes wrong there
  // reaches this thread through the same channel as the page's answer.
  server.app.post([&app = server.app, replies, id, script = hub_listener_script(id, message, session)] {
    auto* hub = app.window(hub_label);
    if (!hub) return (void)replies->deliver(id, fail("no hub window"));
    hub->eval_value(script, [replies, id](Result<std::string> value) {
      if (!value) return (void)replies->deliver(id, fail(value.error()));
      // The page had no listener: the shell answers for it, since in this build a
      // script cannot call a command itself.
      if (*value == "false") deliver_hub_reply(*replies, id, std::nullopt, true);
    });
  });
  auto answer = channel->receive(replies->wait());
  replies->remove(id);
  if (!answer) return fail("the hub page did not answer in time");
  return std::move(*answer);
}

void deliver_hub_reply(PendingReplies& replies, std::uint64_t id, std::optional<Json> answer, bool missing) {
  if (missing) answer = hub_not_listening();
  replies.deliver(id, HubAnswer(std::move(answer)));
}

}  // namespace kl
