#pragma once
// The account's settings at setup: the website and token form of the build, the device
// label, and whether shell.json turned sign-in off.
#include <optional>
#include <string>
#include <string_view>

#include "account/state.hpp"
#include "core/config.hpp"

namespace kl {

// The build's website; a build configured for tests takes KL_TEST_SITE instead when it
// names an http address on 127.0.0.1 (a stand-in the test started).
std::string website_base();
// "http://127.0.0.1" with an optional port and nothing after it.
bool loopback_site(std::string_view site);

AccountSettings account_settings(const ShellConfig& cfg);

// The display name, then " (", this computer's name, ")"; the name alone without one.
std::string client_name(std::string_view display, std::string_view computer);

}  // namespace kl
