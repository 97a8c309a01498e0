#pragma once
// The pages' file commands and panels.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Grants;
namespace platform {
class App;
}

struct FileCommands {
  platform::App& app;
  Grants& grants;
};

std::vector<CommandEntry> file_commands(FileCommands& context);

}  // namespace kl
