#pragma once
// The pages' Modbus hub and client commands.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class PlcHub;
class PlcClient;

struct PlcCommands {
  PlcHub& hub;
  PlcClient& client;
};

std::vector<CommandEntry> plc_commands(PlcCommands& context);

}  // namespace kl
