#include "lib/dispatch.hpp"

namespace kl {
std::span<const CommandEntry> file_commands() { return {}; }
}  // namespace kl
