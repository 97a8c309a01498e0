#pragma once
// The printer-host gate's commands: the machine request and the three key commands.
#include <stop_token>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Suite;
namespace platform {
class CredentialStore;
}
namespace gate {
class Resolver;
}

struct MachineCommands {
  Suite& suite;
  platform::CredentialStore& store;
  gate::Resolver& resolver;
  std::stop_source stops;

  // At quit: every machine request still waiting on its machine ends as cancelled.
  void stop() { stops.request_stop(); }
};

std::vector<CommandEntry> machine_commands(MachineCommands& context);

}  // namespace kl
