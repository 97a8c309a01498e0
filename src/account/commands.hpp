#pragma once
// The account's commands: sign-in status and steps, the sign-in window, cloud requests.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Account;
struct WindowKit;

struct AccountCommands {
  Account& account;
  const WindowKit& windows;
};

// The blocking pool's places for the commands that wait on the website: a page's sync may
// send several requests at once.
inline constexpr OutsideShare account_share{"account", 8};

std::vector<CommandEntry> account_commands(AccountCommands& context);

}  // namespace kl
