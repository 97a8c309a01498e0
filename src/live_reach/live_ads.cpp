// Advertise and unadvertise only post to the responder's own thread, so they run as plain
// tasks. The browse waits for the responder's events as a coroutine: no worker is held for
// its window of up to five seconds, and no lock either.
#include "live_reach/live_ads.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/detached.hpp"
#include "base/text.hpp"
#include "live_pages/gates.hpp"
#include "platform/command_args.hpp"
#include "render/addresses.hpp"
#include "render/tags.hpp"

namespace kl {

namespace asio = boost::asio;

namespace {

// The gate, then the tag: the two checks every command starts with.
Result<std::pair<std::string, std::string>> label_and_tag(LiveAdCommands& c, CommandCall& call, const AdArgs& a,
                                                          bool hub_allowed) {
  // The gate runs before the tag is worked out, so a window that may not use these commands gets
  // the gate's error even when its tag is bad too. Only browse passes true for hub_allowed.
  auto label = live_window_gate(c.registry.suite(), call.window, hub_allowed);
  if (!label) return fail(label.error());
  auto tag = live_ad_tag(a.tag, a.room);
  if (!tag) return fail(tag.error());
  return std::pair{std::move(*label), std::move(*tag)};
}

// Every check that can refuse comes before register_service, so a refused page leaves nothing
// announced. Each failure answers the call and returns at once, which keeps it to a single answer.
void advertise(LiveAdCommands& c, CommandCall& call) {
  auto a = ad_args(call);
  if (!a) return;
  auto checked = label_and_tag(c, call, *a, false);
  if (!checked) return call.answer->error(checked.error());
  const auto& [label, tag] = *checked;
  auto& registry = c.registry;
  // The target is read once and supplies the app, the port and the serving value; record_ad later
  // gets that same serving value to tell whether the session is still the one announced here.
  auto target = registry.ad_target(label);
  if (!target) return call.answer->error("error: no session in this window");
  if (!a->app.empty() && a->app != target->app) return call.answer->error("not_allowed: another app");
  // An address text that does not parse is skipped rather than refused; the command fails only
  // when not one usable address is left.
  std::vector<net::IpAddress> addresses;
  for (const auto& text : registry.options().lan_addresses())
    if (auto ip = net::IpAddress::parse(text)) addresses.push_back(*ip);
  if (addresses.empty()) return call.answer->error("offline: no network address");
  auto host = random_host_name("klstudio", c.random);
  if (!host) return call.answer->error(host.error());
  // The TXT app is the session's own, whatever the page passed.
  auto service = mdns::describe_service(std::string(live_service_type), tag, *host, addresses, target->port,
                                        {{"app", target->app}});
  if (!service) return call.answer->error("mdns: " + service.error());
  auto responder = registry.live_mdns_responder();
  if (!responder) return call.answer->error(responder.error());
  auto registration = (*responder)->register_service(*service);
  if (!registration) return call.answer->error("mdns: " + registration.error());
  // A session that ended meanwhile gets its registration withdrawn; the page is answered null.
  registry.record_ad(label, target->serving, service_full_name(tag, live_service_type), *registration);
  call.answer->null();
}

// The ad is found by the full name built from the tag, so the page must pass the same tag or room
// as when it advertised. The answer is null whatever remove_ad finds.
void unadvertise(LiveAdCommands& c, CommandCall& call) {
  auto a = ad_args(call);
  if (!a) return;
  auto checked = label_and_tag(c, call, *a, false);
  if (!checked) return call.answer->error(checked.error());
  const auto& [label, tag] = *checked;
  c.registry.remove_ad(label, service_full_name(tag, live_service_type));
  call.answer->null();
}

// The strings and the answer are taken by value because the coroutine runs on after the command
// has returned; the registry is held by reference and must outlive it.
asio::awaitable<void> run_browse(LiveRegistry& registry, std::string expected, std::chrono::milliseconds window,
                                 std::shared_ptr<Answer> answer) {
  auto responder = registry.live_mdns_responder();
  if (!responder) co_return answer->error(responder.error());
  auto search = (*responder)->browse(std::string(live_service_type));
  if (!search) co_return answer->error("mdns: " + search.error());
  // One fixed deadline covers the whole search, so a stream of events about other services cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + window;
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  // When next gives nothing the loop ends with the array still empty, so a search that finds no
  // match answers [] and not an error.
  while (auto event = co_await (*search)->next(deadline)) {
    if (event->kind != mdns::BrowseEvent::Kind::resolved) continue;
    // DNS names compare without regard to ASCII case, so a responder that changes the case of the
    // name still matches.
    if (!ascii_iequal(event->service.full_name, expected)) continue;
    auto addresses = found_addresses(event->service);
    // An instance resolved with link-local IPv6 addresses alone yields nothing a page can use, so
    // the search goes on for a later event.
    if (addresses.empty()) continue;
    for (auto& one : addresses) found.push_back(std::move(one));
    break;
  }
  // The search is let go before the answer is sent, rather than whenever the coroutine's frame is
  // destroyed.
  search->reset();
  answer->json_ordered(found);
}

void browse(LiveAdCommands& c, CommandCall& call) {
  auto a = ad_args(call);
  if (!a) return;
  auto checked = label_and_tag(c, call, *a, true);
  if (!checked) return call.answer->error(checked.error());
  // From here the coroutine owns the duty to answer: this function returns without answering, and
  // the shared answer travels with the task.
  spawn_detached(
      c.registry.runtime().executor(),
      run_browse(c.registry, service_full_name(checked->second, live_service_type), browse_window(a->ms), call.answer),
      "live browse");
}

const CommandRow<LiveAdCommands> live_ad_rows[] = {
    {"kl_live_advertise", advertise, Runs::task},
    {"kl_live_unadvertise", unadvertise, Runs::task},
    {"kl_live_browse", browse, Runs::task},
};

}  // namespace

// Each path that returns nothing has already answered through args, so callers just return; a
// second answer there would be wrong.
std::optional<AdArgs> ad_args(CommandCall& call) {
  auto record = args::required<Json>(call, "args");
  if (!record) return std::nullopt;
  if (!record->is_object() && !record->is_array()) {
    args::refuse(call, "args", args::type_message(*record, "struct AdArgs"));
    return std::nullopt;
  }
  AdArgs out;
  // Absent or null is none for the optional members; `app` must be a string when given.
  auto text = [&](std::string_view name, std::size_t at, bool nullable) -> std::optional<std::optional<std::string>> {
    const Json* v = args::record_member(*record, name, at);
    // The outer optional tells whether reading may go on, the inner one whether a value was given.
    // A null tag gives an empty inner value, while a null app falls through to the string check
    // and is refused.
    if (!v || (nullable && v->is_null())) return std::optional<std::string>{};
    if (!v->is_string()) {
      args::refuse(call, "args", args::type_message(*v, "a string"));
      return std::nullopt;
    }
    return std::optional<std::string>{v->get<std::string>()};
  };
  auto tag = text("tag", 0, true);
  if (!tag) return std::nullopt;
  auto room = text("room", 1, true);
  if (!room) return std::nullopt;
  auto app = text("app", 2, false);
  if (!app) return std::nullopt;
  out.tag = std::move(*tag);
  out.room = std::move(*room);
  out.app = app->value_or("");
  if (const Json* ms = args::record_member(*record, "ms", 3); ms && !ms->is_null()) {
    // The range is checked before get, because the JSON library's get converts a negative or
    // fractional number silently.
    if (!args::fits<std::uint64_t>(*ms)) {
      args::refuse(call, "args", args::type_message(*ms, "u64"));
      return std::nullopt;
    }
    out.ms = ms->get<std::uint64_t>();
  }
  return out;
}

// Each address becomes its own object with the port and app repeated, in ranked order: two usable
// addresses on port 5000 give two entries. A service without an app text gets an empty string.
std::vector<nlohmann::ordered_json> found_addresses(const mdns::ResolvedService& service) {
  const std::string app = service.txt_value("app").value_or("");
  std::vector<nlohmann::ordered_json> out;
  for (const auto& ip : rank_found_addresses(service.addresses)) {
    if (is_link_local_v6(ip)) continue;
    nlohmann::ordered_json one;
    one["addr"] = ip.text();
    one["port"] = service.port;
    one["app"] = app;
    out.push_back(std::move(one));
  }
  return out;
}

std::vector<CommandEntry> live_ad_commands(LiveAdCommands& context) {
  return bind_commands<LiveAdCommands>(context, live_ad_rows);
}

}  // namespace kl
