#pragma once
// The provider-key commands of Studio's own window.
#include <stop_token>
#include <vector>

#include "platform/commands.hpp"
#include "platform/credentials.hpp"

namespace kl {

class Suite;

struct AskKeyCommands {
  Suite& suite;
  platform::CredentialStore& store;
  std::stop_source stops;

  // At quit: every provider call still waiting on its provider ends as "unreachable".
  void stop() { stops.request_stop(); }
};

std::vector<CommandEntry> ask_key_commands(AskKeyCommands& context);

}  // namespace kl
