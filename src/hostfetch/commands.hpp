#pragma once
// The MTConnect agent gate's command.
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
};

std::vector<CommandEntry> host_fetch_commands(HostFetchCommands& context);

}  // namespace kl
