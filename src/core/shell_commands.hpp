#pragma once
#include <string>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Runtime;
struct ShellConfig;
namespace platform {
class App;
}

// What the small shell commands work on.
struct CoreCommands {
  platform::App& app;
  Runtime& runtime;
  const ShellConfig& cfg;  // portable replaced by the process's real decision
};

// The shell-core facility's commands: these and the start-up log's.
std::vector<CommandEntry> core_commands(CoreCommands& context);

// This computer's name as the sign-in reports it: letters, digits, `-` and `.`, at most 40.
std::string computer_name();
std::string clean_computer_name(std::string_view raw);

void cmd_info(CoreCommands& c, CommandCall& call);
void cmd_device_name(CoreCommands& c, CommandCall& call);
void cmd_set_fullscreen(CoreCommands& c, CommandCall& call);
void cmd_is_fullscreen(CoreCommands& c, CommandCall& call);
void cmd_close_window(CoreCommands& c, CommandCall& call);
void cmd_open_url(CoreCommands& c, CommandCall& call);
void cmd_test_windows(CoreCommands& c, CommandCall& call);
}  // namespace kl
