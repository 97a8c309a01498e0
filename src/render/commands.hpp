#pragma once
// The render-node commands: offering this computer as a node, finding and connecting to the
// nodes of the local network, and the transports both kinds of link end in.
#include <vector>

#include "platform/commands.hpp"
#include "render/state.hpp"

namespace kl {

struct RenderCommands {
  RenderNodes& nodes;
};

std::vector<CommandEntry> render_commands(RenderCommands& context);

}  // namespace kl
