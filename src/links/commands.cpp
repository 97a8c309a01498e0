/*
 * Lets a page collect what the shell was asked to open, as a JSON array of strings. Links and app
 * slugs go through the hub-only check in take_launch_items; files are open to app windows too,
 * each getting the paths kept under its own label.
 */
#include "links/commands.hpp"

#include "base/labels.hpp"
#include "links/queues.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

void answer_list(CommandCall& call, const std::vector<std::string>& items) {
  // Paths may hold bytes that are not UTF-8, on which a strict dump would throw; replace writes
  // U+FFFD instead.
  call.answer->json_text(Json(items).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void cmd_launch_files(LaunchCommands& c, CommandCall& call) {
  // Taking the files also marks that queue ready, so later files go straight to the hub page.
  if (call.window == hub_label) return answer_list(call, c.queues.files.take());
  // An app window receives the paths it was opened with, once.
  answer_list(call, c.suite.take_launch_paths(call.window));
}

void take(LaunchQueue& queue, CommandCall& call) {
  auto items = take_launch_items(queue, call.window);
  if (!items) return call.answer->error(items.error());
  answer_list(call, *items);
}

void cmd_links_launch(LaunchCommands& c, CommandCall& call) { take(c.queues.links, call); }
void cmd_launch_apps(LaunchCommands& c, CommandCall& call) { take(c.queues.apps, call); }

const CommandRow<LaunchCommands> rows[] = {
    {"kl_launch_files", cmd_launch_files, Runs::event_loop},
    {"kl_links_launch", cmd_links_launch, Runs::event_loop},
    {"kl_launch_apps", cmd_launch_apps, Runs::event_loop},
};

}  // namespace

std::vector<CommandEntry> launch_commands(LaunchCommands& context) {
  return bind_commands<LaunchCommands>(context, rows);
}

}  // namespace kl
