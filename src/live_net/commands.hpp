/*
 * Declares the builder of the device-socket command entries and the borrowed references that those
 * commands work on.
 */
#pragma once
// The pages' device-socket commands.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class DeviceSocketTable;
class Runtime;
namespace platform {
class App;
}

struct LiveNetCommands {
  platform::App& app;
  Runtime& runtime;
  DeviceSocketTable& sockets;
};

std::vector<CommandEntry> live_net_commands(LiveNetCommands& context);

}  // namespace kl
