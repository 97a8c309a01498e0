#pragma once
// The sign-in window: one window `account` showing the shell's page account.html.
#include "base/result.hpp"

namespace kl {

class Account;
struct WindowKit;

inline constexpr std::string_view account_label = "account";

// Brings the sign-in window forward, or builds it (a child of the hub when there is
// one). On the event-loop thread.
Status open_account_window(Account& account, const WindowKit& kit);

}  // namespace kl
