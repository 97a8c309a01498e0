/*
 * Ties the shell-core command names to their handlers and hands the table out bound to one
 * CoreCommands context.
 */
#include "core/shell_commands.hpp"
#include "core/startlog_commands.hpp"

namespace kl {

namespace {
// These handlers run on the event loop, so none may block; cmd_open_url therefore passes its slow
// part to the runtime.
const CommandRow<CoreCommands> rows[] = {
    {"kl_info", cmd_info, Runs::event_loop},
    {"kl_device_name", cmd_device_name, Runs::event_loop},
    {"kl_set_fullscreen", cmd_set_fullscreen, Runs::event_loop},
    {"kl_is_fullscreen", cmd_is_fullscreen, Runs::event_loop},
    {"kl_close_window", cmd_close_window, Runs::event_loop},
    {"kl_open_url", cmd_open_url, Runs::event_loop},
    {"kl_test_windows", cmd_test_windows, Runs::event_loop},
    {"kl_startlog_mark", cmd_startlog_mark, Runs::event_loop},
    {"kl_startlog_summary", cmd_startlog_summary, Runs::event_loop},
    {"kl_startlog_text", cmd_startlog_text, Runs::event_loop},
};
}  // namespace

std::vector<CommandEntry> core_commands(CoreCommands& context) { return bind_commands<CoreCommands>(context, rows); }

}  // namespace kl
