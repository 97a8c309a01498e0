#pragma once
// The hub's and app windows' take commands for what the shell was asked to open.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class LaunchQueues;
class Suite;

struct LaunchCommands {
  LaunchQueues& queues;
  Suite& suite;
};

std::vector<CommandEntry> launch_commands(LaunchCommands& context);

}  // namespace kl
