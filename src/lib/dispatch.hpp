#pragma once
// Routing of page-to-shell commands by exact name.
#include <span>
#include <string_view>

#include "platform/command.hpp"

namespace kl {

struct Shell;

enum class Runs {
  event_loop,  // answers during the call, on the event-loop thread
  task,        // a task on the async runtime's workers
  blocking,    // a task whose work runs on the blocking pool
};

using CommandHandler = void (*)(Shell&, CommandCall&);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
  Runs runs;
};

// Each facility lists the commands it has built.
std::span<const CommandEntry> core_commands();
std::span<const CommandEntry> file_commands();
std::span<const CommandEntry> launch_commands();
// Commands for the end-to-end tests; empty unless the build is configured for tests.
std::span<const CommandEntry> test_commands();

// The known command of that exact name, or none. Allocates nothing.
const CommandEntry* find_command(std::string_view name);

// Hands the call to its handler on the thread its row names; false for an unknown name
// (the call's answer is left untouched for the platform to refuse).
bool dispatch_command(Shell& shell, CommandCall&& call);

// The platform's text for an unknown name.
std::string command_not_found(std::string_view name);

}  // namespace kl
