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

// The account's places among the waits on outside parties. A page's cloud requests (a sync
// may send several at once) take at most those of `cloud_share`; the person's own acts keep
// shares of their own that no cloud request can take. A sign-out forgets the token on no
// share at all: only its logout request needs a place, and without one it ends as a sign-out
// the website did not hear of.
inline constexpr OutsideShare cloud_share{"account_cloud", 6};
// The request for a code: a newer sign-in ends the one before it, whose place frees within
// about a second.
inline constexpr OutsideShare sign_in_share{"account_sign_in", 2};
// The request for the user's record: one at a time; meanwhile a status answers what the
// shell holds, as after a failed fetch.
inline constexpr OutsideShare status_share{"account_status", 1};
// The logout of a token the sign-out has already forgotten.
inline constexpr OutsideShare logout_share{"account_logout", 2};

std::vector<CommandEntry> account_commands(AccountCommands& context);

}  // namespace kl
