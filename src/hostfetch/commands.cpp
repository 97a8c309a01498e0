// The fetch waits on the resolver and the agent: the blocking pool, in the gate's share.
#include "hostfetch/commands.hpp"

#include "hostfetch/hostfetch.hpp"
#include "platform/command_args.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

void fetch(HostFetchCommands& c, CommandCall& call) {
  auto url = args::required<std::string>(call, "url");
  if (!url) return;
  auto frame = host_fetch(c.suite.suite_mode(), *url, c.resolver, c.stops.get_token());
  if (!frame) return call.answer->error(frame.error());
  if (!call.answer->reserve(frame->size())) return call.answer->error(std::string(busy_error));
  call.answer->bytes(std::move(*frame));
}

const CommandRow<HostFetchCommands> rows[] = {
    {"kl_host_fetch", fetch, Runs::outside},
};

}  // namespace

std::vector<CommandEntry> host_fetch_commands(HostFetchCommands& context) {
  return bind_commands<HostFetchCommands>(context, rows, {"hostfetch", 8});
}

}  // namespace kl
