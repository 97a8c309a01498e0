#pragma once
// The suite's window commands: opening an app window, the window list and focus; and the
// torn-off blocks an app may open again.
#include <vector>

#include "platform/commands.hpp"
#include "windows/app_windows.hpp"

namespace kl {

std::vector<CommandEntry> window_commands(AppWindows& context);

}  // namespace kl
