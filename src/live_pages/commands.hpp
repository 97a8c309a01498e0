#pragma once
// The live page commands: the window's session and its transports, export and start from an
// exported state.
#include <string>
#include <vector>

#include "live_pages/registry.hpp"
#include "platform/commands.hpp"

namespace kl {

struct LivePageCommands {
  LiveRegistry& registry;
  // The website's base address ("https://" and its host); join transports may reach its relay.
  std::string website;
};

std::vector<CommandEntry> live_page_commands(LivePageCommands& context);

}  // namespace kl
