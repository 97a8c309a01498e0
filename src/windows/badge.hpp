#pragma once
// The dock badge: the hub's sync state shown outside the page, as the number of saves
// still waiting for the server, "!" when the state needs the person, or nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

namespace platform {
class App;
}

struct BadgeCommands {
  platform::App& app;
};

std::vector<CommandEntry> badge_commands(BadgeCommands& context);

// 0 to 99 as digits, anything more as "99+".
std::string badge_count_text(std::uint32_t count);

// The badge of a reported sync state (words compared exactly); none clears it.
std::optional<std::string> sync_badge(std::string_view state, std::optional<std::uint32_t> waiting);

void cmd_sync_badge(BadgeCommands& c, CommandCall& call);

}  // namespace kl
