#pragma once
// The list of command tables: the one place that names every facility's commands.
#include <span>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

struct Shell;

// Commands for the end-to-end tests and the bridge benchmark; empty unless the build is
// configured for tests.
std::vector<CommandEntry> test_commands();

// The update check's context over `shell.updates`: the product name, the website, the
// AppImage an install replaces, and a restart that ends the shell through its event loop.
void make_update_check(Shell& shell);

// Builds the facilities' contexts and the table over all of them; the states they use
// must already be built.
void install_commands(Shell& shell);

}  // namespace kl
