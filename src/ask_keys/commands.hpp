#pragma once
// The provider-key commands of Studio's own window.
#include <vector>

#include "platform/commands.hpp"
#include "platform/credentials.hpp"

namespace kl {

class Suite;

struct AskKeyCommands {
  Suite& suite;
  platform::CredentialStore& store;
};

std::vector<CommandEntry> ask_key_commands(AskKeyCommands& context);

}  // namespace kl
