#pragma once
// The pages' printing commands.
#include <vector>

#include "platform/commands.hpp"
#include "print/print_job.hpp"

namespace kl {

class Runtime;

struct PrintCommands {
  Runtime& runtime;
  PrintWorld world;
};

std::vector<CommandEntry> print_commands(PrintCommands& context);

}  // namespace kl
