/*
 * Carries files, links and app slugs from launch arguments to the hub page. Each queue holds items
 * until the page first takes them; from then on, new items are sent as a script posted to the app.
 * Files are granted on the way in, while links and slugs are dropped outside suite mode. First and
 * second starts share handle_launch_args.
 */
#include "links/queues.hpp"

#include <nlohmann/json.hpp>

#include "base/labels.hpp"
#include "core/startlog.hpp"
#include "files/grants.hpp"
#include "links/launch_args.hpp"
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
  // Set even when nothing waits, and never cleared again: the first take switches this queue to
  // direct delivery for good.
  ready_ = true;
  return std::exchange(pending_, {});
}

bool LaunchQueue::ready() const {
  std::lock_guard guard(lock_);
  return ready_;
}

// For function "f" and item "/a" this gives window.f&&window.f(["/a"]), which does nothing on a
// page that has not defined f.
std::string page_callback_script(std::string_view function, const std::vector<std::string>& items) {
  // Paths that are not UTF-8 become U+FFFD rather than breaking the script.
  auto array = nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string f(function);
  return "window." + f + "&&window." + f + "(" + array + ")";
}

void LaunchQueues::deliver(const LaunchQueue& queue, const std::vector<std::string>& items) {
  auto script = page_callback_script(queue.page_function(), items);
  // The script is built beforehand and copied into the task, which runs later and so must not
  // refer to the caller's list. If the hub window is gone by then, the items are dropped.
  app_.post([&app = app_, script] {
    if (auto* hub = app.window(hub_label)) hub->eval(script);
  });
}

void LaunchQueues::hand_over_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  // Granting comes before queueing because the page may take a path, and ask for the file, as soon
  // as it is in the queue.
  for (const auto& p : paths) grant_path(grants_, p);
  if (!files.queue_unless_ready(paths)) deliver(files, paths);
}

void LaunchQueues::hand_over_links(LaunchQueue& queue, const std::vector<std::string>& items) {
  if (items.empty() || !suite_.suite_mode()) return;
  if (!queue.queue_unless_ready(items)) deliver(queue, items);
}

Result<std::vector<std::string>> take_launch_items(LaunchQueue& queue, std::string_view window) {
  // The refusal comes before take(), so another window can neither empty the queue nor mark it
  // ready.
  if (window != hub_label) return fail("not_allowed: only the hub takes these");
  return queue.take();
}

void LaunchQueues::handle_launch_args(const std::vector<std::string>& args, std::string_view base) {
  auto items = parse_launch_args(args, base);
  hand_over_links(links, items.links);
  hand_over_links(apps, items.apps);
  hand_over_files(items.files);
}

void LaunchQueues::on_second_start(const std::vector<std::string>& argv, std::string_view cwd) {
  bool has_main = false;
  // The lambda writes to a local by reference, which works because run_sync finishes it before the
  // mark below reads the value.
  app_.run_sync([&] { has_main = app_.window(hub_label) != nullptr; });
  startlog_mark(std::string("a second start was handed to this running copy; main window present: ") +
                (has_main ? "true" : "false"));
  // The main window is brought forward before its page hears of the items: posted after
  // them, it could come after a window the page brings forward in answer, and bury it.
  app_.post([&app = app_] {
    if (auto* hub = app.window(hub_label)) {
      hub->unminimize();
      hub->focus();
    }
  });
  std::vector<std::string> args;
  // The program path is skipped; the size test keeps begin() + 1 within range when argv is empty.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  handle_launch_args(args, cwd);
}

}  // namespace kl
