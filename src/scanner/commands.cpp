// The browse waits for the mDNS browser's events as a coroutine on the runtime (no
// worker is held during its window); a request waits on the scanner: the blocking pool,
// in the scanners' share.
#include "scanner/commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/detached.hpp"
#include "base/runtime.hpp"
#include "platform/command_args.hpp"
#include "scanner/scanner.hpp"

namespace kl {

namespace {

namespace asio = boost::asio;

// `args` as an object: its named member, absent or null as none; a wrong type answers
// the argument error.
template <class T>
std::optional<std::optional<T>> member(CommandCall& call, const Json& args, std::string_view key, bool required) {
  // Two levels of optional carry three outcomes: the outer one empty means the call has been
  // refused and the caller just returns, the inner one empty means an optional member was left
  // out, and otherwise the value is there.
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) {
    if (!required) return std::optional<T>{};
    args::refuse(call, "args", "missing field `" + std::string(key) + "`");
    return std::nullopt;
  }
  if (!args::fits<T>(*it)) {
    args::refuse(call, "args", args::type_message(*it, args::expected_name<T>()));
    return std::nullopt;
  }
  return std::optional<T>(it->get<T>());
}

std::optional<Json> args_object(CommandCall& call) {
  auto a = args::required<Json>(call, "args");
  if (a && !a->is_object()) {
    args::refuse(call, "args", args::type_message(*a, "an object"));
    return std::nullopt;
  }
  return a;
}

asio::awaitable<void> run_browse(ScannerRegistry& scanners, std::chrono::milliseconds window,
                                 std::shared_ptr<Answer> answer) {
  auto browser = scanners.browser();
  if (!browser) co_return answer->error("mdns: " + browser.error());
  auto search = (*browser)->browse(std::string(scanner_service_type));
  if (!search) co_return answer->error("mdns: " + search.error());
  // One deadline for the whole search, taken before the loop, so a steady stream of events does
  // not lengthen the window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  ScannerList list;
  while (auto event = co_await (*search)->next(deadline))
    if (event->kind == mdns::BrowseEvent::Kind::resolved) list.add(event->service);
  search->reset();
  // The table is replaced before the answer goes out, so an id the page reads there can be asked
  // for at once. A search that finds nothing empties the table, while one that fails above leaves
  // the old one in place.
  scanners.replace(std::move(list.found()));
  answer->json_ordered(list.answer());
}

void browse(ScannerCommands& c, CommandCall& call) {
  auto a = args_object(call);
  if (!a) return;
  auto ms = member<std::uint64_t>(call, *a, "ms", false);
  if (!ms) return;
  spawn_detached(c.runtime.executor(), run_browse(c.scanners, scanner_browse_window(*ms), call.answer),
                 "scanner browse");
}

void request(ScannerCommands& c, CommandCall& call) {
  auto a = args_object(call);
  if (!a) return;
  auto id = member<std::string>(call, *a, "id", true);
  if (!id) return;
  auto method = member<std::string>(call, *a, "method", true);
  if (!method) return;
  auto path = member<std::string>(call, *a, "path", true);
  if (!path) return;
  auto body = member<std::string>(call, *a, "body", false);
  if (!body) return;
  // The braces fill ScannerRequest by position: id, method, path, body, stop. `**` unwraps a
  // required member; the single `*` on the body keeps its inner optional, so an absent body is
  // passed on as absent.
  auto frame = scanner_request(c.scanners, {**id, **method, **path, *body, c.stops.get_token()});
  if (!frame) return call.answer->error(frame.error());
  // The size is known only now, after the scanner has answered; when it can't be reserved the
  // finished frame is dropped and the page gets the busy error.
  if (!call.answer->reserve(frame->size())) return call.answer->error(std::string(busy_error));
  call.answer->bytes(std::move(*frame));
}

const CommandRow<ScannerCommands> rows[] = {
    {"kl_scanners_browse", browse, Runs::task},
    {"kl_scanner_request", request, Runs::outside},
};

}  // namespace

std::vector<CommandEntry> scanner_commands(ScannerCommands& context) {
  return bind_commands<ScannerCommands>(context, rows, {"scanner"});
}

}  // namespace kl
