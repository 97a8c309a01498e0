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

std::vector<CommandEntry> account_commands(AccountCommands& context);

}  // namespace kl
