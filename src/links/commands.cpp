#include "lib/dispatch.hpp"

namespace kl {
std::span<const CommandEntry> launch_commands() { return {}; }
}  // namespace kl
