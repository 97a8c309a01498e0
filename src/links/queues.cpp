#include "links/queues.hpp"

#include <nlohmann/json.hpp>

#include "files/grants.hpp"
#include "lib/launch_args.hpp"
#include "lib/shell.hpp"
#include "lib/startlog.hpp"
#include "platform/app.hpp"
#include "windows/suite.hpp"

namespace kl {

bool LaunchQueue::queue_unless_ready(const std::vector<std::string>& items) {
  std::lock_guard guard(lock_);
  if (ready_) return false;
  pending_.insert(pending_.end(), items.begin(), items.end());
  return true;
}

std::vector<std::string> LaunchQueue::take() {
  std::lock_guard guard(lock_);
  ready_ = true;
  return std::exchange(pending_, {});
}

bool LaunchQueue::ready() const {
  std::lock_guard guard(lock_);
  return ready_;
}

std::string page_callback_script(std::string_view function, const std::vector<std::string>& items) {
  // Paths that are not UTF-8 become U+FFFD rather than breaking the script.
  auto array = nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string f(function);
  return "window." + f + "&&window." + f + "(" + array + ")";
}

namespace {

void deliver(Shell& shell, const LaunchQueue& queue, const std::vector<std::string>& items) {
  auto script = page_callback_script(queue.page_function(), items);
  shell.app.post([&app = shell.app, script] {
    if (auto* hub = app.window("main")) hub->eval(script);
  });
}

}  // namespace

void hand_over_launch_files(Shell& shell, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (shell.grants)
    for (const auto& p : paths) grant_path(*shell.grants, p);
  if (!shell.launch) return;
  if (!shell.launch->files.queue_unless_ready(paths)) deliver(shell, shell.launch->files, paths);
}

void hand_over_links(Shell& shell, LaunchQueue& queue, const std::vector<std::string>& items) {
  if (items.empty()) return;
  if (!shell.suite || !shell.suite->suite) return;
  if (!queue.queue_unless_ready(items)) deliver(shell, queue, items);
}

Result<std::vector<std::string>> take_launch_items(LaunchQueue& queue, std::string_view window) {
  if (window != "main") return fail("not_allowed: only the hub takes these");
  return queue.take();
}

void handle_launch_args(Shell& shell, const std::vector<std::string>& args, std::string_view base) {
  auto items = parse_launch_args(args, base);
  if (!shell.launch) return;
  hand_over_links(shell, shell.launch->links, items.links);
  hand_over_links(shell, shell.launch->apps, items.apps);
  hand_over_launch_files(shell, items.files);
}

void on_second_start(Shell& shell, const std::vector<std::string>& argv, std::string_view cwd) {
  bool has_main = false;
  shell.app.run_sync([&] { has_main = shell.app.window("main") != nullptr; });
  startlog_mark(std::string("a second start was handed to this running copy; main window present: ") +
                (has_main ? "true" : "false"));
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  handle_launch_args(shell, args, cwd);
  shell.app.post([&app = shell.app] {
    if (auto* hub = app.window("main")) {
      hub->unminimize();
      hub->focus();
    }
  });
}

}  // namespace kl
