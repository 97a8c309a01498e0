// The provider-key commands: argument decoding and answers. All go to the blocking pool:
// the credential store waits on the session bus and a call on the provider, which takes
// the provider calls' share of the pool.
#include "ask_keys/commands.hpp"

#include "ask_keys/call.hpp"
#include "ask_keys/keys.hpp"
#include "platform/command_args.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

// False means that the call has already been answered with the gate's error, so the caller must
// return without answering again.
bool studio_only(AskKeyCommands& c, CommandCall& call) {
  auto gate = require_studio_window(call.window, c.suite.suite_mode());
  if (!gate) call.answer->error(gate.error());
  return gate.ok();
}

void key_set(AskKeyCommands& c, CommandCall& call) {
  auto name = args::required<std::string>(call, "name");
  if (!name) return;
  auto secret = args::required<std::string>(call, "secret");
  // The gate comes after both arguments are decoded and before the secret is looked at or the
  // store is touched.
  if (!secret || !studio_only(c, call)) return;
  if (!is_api_secret(*secret)) return call.answer->error("that does not look like an API key");
  auto entry = ask_key_entry(*name);
  if (!entry) return call.answer->error(entry.error());
  auto stored = c.store.set(entry->service, entry->account, *secret, "Korvelin Studio provider key " + *name);
  if (!stored) return call.answer->error(platform::credential_store_error(stored.error()));
  call.answer->null();
}

// Past its argument, this answers true or false and no error: another window, a refused name and a
// failing store all read as false. A false therefore does not prove that the entry is absent.
void key_has(AskKeyCommands& c, CommandCall& call) {
  auto name = args::required<std::string>(call, "name");
  if (!name) return;
  auto entry = ask_key_entry(*name);
  bool has = false;
  if (require_studio_window(call.window, c.suite.suite_mode()) && entry) {
    auto key = c.store.get(entry->service, entry->account);
    // Two levels: the outer result says whether the store could be read, the inner optional
    // whether it holds the entry.
    has = key && key->has_value();
  }
  call.answer->json(Json(has));
}

void key_delete(AskKeyCommands& c, CommandCall& call) {
  auto name = args::required<std::string>(call, "name");
  if (!name || !studio_only(c, call)) return;
  auto entry = ask_key_entry(*name);
  if (!entry) return call.answer->error(entry.error());
  // No such entry counts as deleted: `remove` then answers false, not an error.
  auto removed = c.store.remove(entry->service, entry->account);
  if (!removed) return call.answer->error(platform::credential_store_error(removed.error()));
  call.answer->null();
}

// Only malformed arguments become command errors here. The window gate is left to `call_provider`,
// which reports a refusal as "not_allowed" inside a normal answer, so the page has to read the
// reply's `error` field as well as handle a failed command.
void ask_call(AskKeyCommands& c, CommandCall& call) {
  auto provider = args::required<std::string>(call, "provider");
  if (!provider) return;
  auto base_url = args::required<std::string>(call, "baseUrl");
  if (!base_url) return;
  auto key_name = args::required<std::string>(call, "keyName");
  if (!key_name) return;
  auto request = args::required<Json>(call, "request");
  if (!request) return;
  AskCall ask{*provider, *base_url, *key_name, {}};
  if (!request->is_object()) return args::refuse(call, "request", args::type_message(*request, "an object"));
  auto path = request->find("path");
  if (path == request->end() || !path->is_string())
    return args::refuse(call, "request", "request.path: expected a string");
  ask.request.path = path->get<std::string>();
  // Headers may be absent or null, and both mean none. One value that is not text, such as
  // {"x-count": 1}, refuses the whole call before anything is sent.
  if (auto headers = request->find("headers"); headers != request->end() && !headers->is_null()) {
    if (!headers->is_object()) return args::refuse(call, "request", "request.headers: expected an object");
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return args::refuse(call, "request", "request.headers: expected text values");
      ask.request.headers[name] = value.get<std::string>();
    }
  }
  // The body is taken as it is, whatever its JSON type. When it is left out, it stays a null value
  // and goes to the provider as the text `null`.
  if (auto body = request->find("body"); body != request->end()) ask.request.body = *body;
  // Holds this thread until the provider answers, the 120-second limit passes or a stop is
  // requested through `c.stops`, the source whose token each call here takes. The ordered variant
  // keeps `status`, `json`, `error` in that sequence, which a plain Json object would sort by
  // name.
  call.answer->json_ordered(call_provider(ask, call.window, c.suite.suite_mode(), c.store, c.stops.get_token()));
}

const CommandRow<AskKeyCommands> rows[] = {
    {"kl_ask_key_set", key_set, Runs::blocking},
    {"kl_ask_key_has", key_has, Runs::blocking},
    {"kl_ask_key_delete", key_delete, Runs::blocking},
    {"kl_ask_call", ask_call, Runs::outside},
};

}  // namespace

std::vector<CommandEntry> ask_key_commands(AskKeyCommands& context) {
  return bind_commands<AskKeyCommands>(context, rows, {"ask_keys"});
}

}  // namespace kl
