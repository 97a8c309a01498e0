#pragma once
// What the shell was asked to open (files, invite links, app slugs), held until the hub
// page takes it; after that, new items go straight to the hub page's callback.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kl {

class Grants;
class Suite;
namespace platform {
class App;
}

class LaunchQueue {
 public:
  explicit LaunchQueue(std::string page_function) : page_function_(std::move(page_function)) {}

  const std::string& page_function() const { return page_function_; }

  // Appends when not ready and answers true; answers false when ready (the caller then
  // hands the items to the page). One lock covers the flag and the list, so an item
  // handed over while the hub takes the queue is never stranded in the list.
  bool queue_unless_ready(const std::vector<std::string>& items);
  // Marks the queue ready and takes everything waiting.
  std::vector<std::string> take();
  bool ready() const;

 private:
  std::string page_function_;
  mutable std::mutex lock_;
  bool ready_ = false;
  std::vector<std::string> pending_;
};

// The three queues and the roads into them. Built once the grant list and the suite
// table exist; the queues keep their own locks.
class LaunchQueues {
 public:
  LaunchQueues(platform::App& app, Grants& grants, const Suite& suite) : app_(app), grants_(grants), suite_(suite) {}
  LaunchQueues(const LaunchQueues&) = delete;
  LaunchQueues& operator=(const LaunchQueues&) = delete;

  LaunchQueue files{"__klDesktopOpen"};
  LaunchQueue links{"__klDesktopLink"};
  LaunchQueue apps{"__klDesktopApp"};

  // Files: granted first, always; then queued or handed to the hub page.
  void hand_over_files(const std::vector<std::string>& paths);
  // Invite links or app slugs: only in suite mode.
  void hand_over_links(LaunchQueue& queue, const std::vector<std::string>& items);
  // Sorts launch arguments and hands each kind over: links, then slugs, then files.
  void handle_launch_args(const std::vector<std::string>& args, std::string_view base);
  // A second start of the program handed its arguments (program path first) to this copy.
  void on_second_start(const std::vector<std::string>& argv, std::string_view cwd);

 private:
  void deliver(const LaunchQueue& queue, const std::vector<std::string>& items);

  platform::App& app_;
  Grants& grants_;
  const Suite& suite_;
};

// The script that hands items to a page callback, if the page defined it.
std::string page_callback_script(std::string_view function, const std::vector<std::string>& items);

// The queue of the hub, or the refusal for any other window.
Result<std::vector<std::string>> take_launch_items(LaunchQueue& queue, std::string_view window);

}  // namespace kl
