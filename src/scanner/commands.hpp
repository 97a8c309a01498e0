#pragma once
// The scanners' commands: browse, and one request to a scanner the last browse found.
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Runtime;
class ScannerRegistry;

struct ScannerCommands {
  Runtime& runtime;
  ScannerRegistry& scanners;
};

std::vector<CommandEntry> scanner_commands(ScannerCommands& context);

}  // namespace kl
