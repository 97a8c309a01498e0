#pragma once
// The pages' device-socket commands.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class DeviceSocketTable;
namespace platform {
class App;
}

struct LiveNetCommands {
  platform::App& app;
  DeviceSocketTable& sockets;
};

std::vector<CommandEntry> live_net_commands(LiveNetCommands& context);

}  // namespace kl
