#pragma once
// The server's commands for the hub page.
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/commands.hpp"

namespace kl {

class Control;
class Suite;

struct ControlCommands {
  Suite& suite;
  Control& control;
};

// Passes for the hub window in suite mode: "off: not the suite" first, then
// "not_allowed: only the hub".
Status require_hub(bool suite_mode, std::string_view window);

std::vector<CommandEntry> control_commands(ControlCommands& context);

}  // namespace kl
