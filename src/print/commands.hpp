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

  // At quit: every print-service program still running has its process tree ended.
  void stop() { world.stop.request_stop(); }
};

std::vector<CommandEntry> print_commands(PrintCommands& context);

}  // namespace kl
