#pragma once
// Window labels that more than one facility knows.
#include <string_view>

namespace kl {

// The hub window: the one window every copy of the shell opens, and the only one that
// takes launch items and keeps a saved state.
inline constexpr std::string_view hub_label = "main";

}  // namespace kl
