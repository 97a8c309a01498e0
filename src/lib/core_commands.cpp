/*
 * Lists the start-log commands as one part of the dispatch table; each runs on the event-loop
 * thread during the call.
 */
#include "lib/dispatch.hpp"
#include "lib/startlog_commands.hpp"

namespace kl {

namespace {
const CommandEntry rows[] = {
    {"kl_startlog_mark", cmd_startlog_mark, Runs::event_loop},
    {"kl_startlog_summary", cmd_startlog_summary, Runs::event_loop},
    {"kl_startlog_text", cmd_startlog_text, Runs::event_loop},
};
}  // namespace

std::span<const CommandEntry> core_commands() { return rows; }

}  // namespace kl
