#pragma once
// The pages' file commands and panels.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Grants;
class Runtime;
namespace platform {
class App;
}

struct FileCommands {
  platform::App& app;
  Runtime& runtime;
  Grants& grants;
};

std::vector<CommandEntry> file_commands(FileCommands& context);

}  // namespace kl
