#include "lib/dispatch.hpp"

namespace kl {
// The shell core's own commands; filled as they are built.
std::span<const CommandEntry> core_commands() { return {}; }
}  // namespace kl
