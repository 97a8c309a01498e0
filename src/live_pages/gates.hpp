#pragma once
// Which windows may use live sessions, and the view id the tablets' bridge adds to every live
// call (accepted, never used: a window reaches only its own sessions and transports).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/command.hpp"

namespace kl {

// The label of an app window ("app-…"), or the hub when `hub_allowed`; otherwise
// "off: not the suite" (checked first) or "not_allowed: app windows only".
Result<std::string> live_window_gate(bool suite, std::string_view label, bool hub_allowed);

// The raw `x-kl-view` header when every byte is a tab or 0x20..0x7E; not percent-decoded.
std::optional<std::string> live_view_header(const Headers& headers);

}  // namespace kl
