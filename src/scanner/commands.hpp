#pragma once
// The scanners' commands: browse, and one request to a scanner the last browse found.
#include <stop_token>
#include <vector>

#include "platform/commands.hpp"

namespace kl {

class Runtime;
class ScannerRegistry;

struct ScannerCommands {
  Runtime& runtime;
  ScannerRegistry& scanners;
  std::stop_source stops;

  // At quit: every request still waiting on its scanner ends as cancelled.
  void stop() { stops.request_stop(); }
};

std::vector<CommandEntry> scanner_commands(ScannerCommands& context);

}  // namespace kl
