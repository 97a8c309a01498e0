#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/startlog.hpp"
#include "platform/command.hpp"

namespace kl {
struct CoreCommands;

// Whether a page stage from this window is accepted: the hub, or an app window label.
bool page_stage_window(std::string_view label);
// The summary of the kept marks, as the JSON text the page parses.
std::string startlog_summary_json();
std::string startlog_summary_json(const std::vector<StartMark>& marks);
// The current or previous log's text, cut to its last 64 KiB.
std::string startlog_text(bool previous);

void cmd_startlog_mark(CoreCommands&, CommandCall& call);
void cmd_startlog_summary(CoreCommands&, CommandCall& call);
void cmd_startlog_text(CoreCommands&, CommandCall& call);
}  // namespace kl
