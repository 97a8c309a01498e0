#pragma once
// The pages' engine commands.
#include <vector>

#include "engines/engine_table.hpp"
#include "platform/commands.hpp"

namespace kl {

class JobTable;
class Runtime;
namespace platform {
class App;
}

struct EngineCommands {
  platform::App& app;
  Runtime& runtime;
  JobTable& jobs;
  EnginePlaces places;
};

std::vector<CommandEntry> engine_commands(EngineCommands& context);

}  // namespace kl
