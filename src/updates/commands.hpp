#pragma once
// The update commands pages call.
#include <vector>

#include "platform/commands.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"

namespace kl {

struct UpdateCommands {
  Updates& updates;
  UpdateCheck& check;
};

std::vector<CommandEntry> update_commands(UpdateCommands& context);

}  // namespace kl
