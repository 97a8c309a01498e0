#pragma once
#include <string>

#include "platform/command.hpp"

namespace kl {
struct Shell;

// This computer's name as the sign-in reports it: letters, digits, `-` and `.`, at most 40.
std::string computer_name();
std::string clean_computer_name(std::string_view raw);

void cmd_info(Shell& shell, CommandCall& call);
void cmd_device_name(Shell& shell, CommandCall& call);
void cmd_set_fullscreen(Shell& shell, CommandCall& call);
void cmd_is_fullscreen(Shell& shell, CommandCall& call);
void cmd_close_window(Shell& shell, CommandCall& call);
void cmd_open_url(Shell& shell, CommandCall& call);
void cmd_test_windows(Shell& shell, CommandCall& call);
}  // namespace kl
