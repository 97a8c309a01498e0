#include "lib/dispatch.hpp"
#include "lib/shell.hpp"
#include "links/queues.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

void answer_list(CommandCall& call, const std::vector<std::string>& items) {
  call.answer->json_text(Json(items).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void cmd_launch_files(Shell& shell, CommandCall& call) {
  if (call.window == "main") return answer_list(call, shell.launch->files.take());
  // An app window receives the paths it was opened with, once.
  std::vector<std::string> paths;
  if (shell.suite) {
    std::lock_guard guard(shell.suite->paths_lock);
    if (auto it = shell.suite->launch_paths.find(call.window); it != shell.suite->launch_paths.end()) {
      paths = std::move(it->second);
      shell.suite->launch_paths.erase(it);
    }
  }
  answer_list(call, paths);
}

void take(LaunchQueue& queue, CommandCall& call) {
  auto items = take_launch_items(queue, call.window);
  if (!items) return call.answer->error(items.error());
  answer_list(call, *items);
}

void cmd_links_launch(Shell& shell, CommandCall& call) { take(shell.launch->links, call); }
void cmd_launch_apps(Shell& shell, CommandCall& call) { take(shell.launch->apps, call); }

const CommandEntry rows[] = {
    {"kl_launch_files", cmd_launch_files, Runs::event_loop},
    {"kl_links_launch", cmd_links_launch, Runs::event_loop},
    {"kl_launch_apps", cmd_launch_apps, Runs::event_loop},
};

}  // namespace

std::span<const CommandEntry> launch_commands() { return rows; }

}  // namespace kl
