#pragma once
// The MTConnect agent gate's command.
#include <stop_token>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Suite;
namespace gate {
class Resolver;
}

struct HostFetchCommands {
  Suite& suite;
  gate::Resolver& resolver;
  std::stop_source stops;

  // At quit: every fetch still waiting on its agent ends as cancelled.
  void stop() { stops.request_stop(); }
};

std::vector<CommandEntry> host_fetch_commands(HostFetchCommands& context);

}  // namespace kl
