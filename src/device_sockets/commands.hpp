/*
 * Declares the references that the device-socket commands work on, and the function binding those
 * commands to them for registration.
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

struct DeviceSocketCommands {
  platform::App& app;
  Runtime& runtime;
  DeviceSocketTable& sockets;
};

std::vector<CommandEntry> device_socket_commands(DeviceSocketCommands& context);

}  // namespace kl
