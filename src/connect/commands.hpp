#pragma once
// "Connect your AI": the hub page's commands on the AI tools' settings and the `claude`
// tool.
#include <chrono>
#include <vector>

#include "connect/run.hpp"
#include "platform/commands.hpp"

namespace kl {

class Suite;
class Runtime;

struct ConnectCommands {
  Suite& suite;
  Runtime& runtime;
  std::chrono::milliseconds run_bound = connect_run_bound;
};

// The size limit of a settings file, for reading and for writing.
inline constexpr std::uint64_t ai_settings_max_bytes = 2 * 1024 * 1024;

std::vector<CommandEntry> connect_commands(ConnectCommands& context);

}  // namespace kl
