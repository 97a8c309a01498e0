/*
 * Reports how detached tasks end, through one sink shared by the whole program. An exception is
 * turned into text and logged before the owner's failure handler runs. A null exception pointer
 * means a normal end and does neither.
 */
#include "base/detached.hpp"

#include <cstdio>
#include <mutex>

namespace kl {

namespace {

struct TaskLog {
  std::mutex lock;
  std::function<void(std::string_view)> sink;
};

TaskLog& task_log() {
  static TaskLog log;
  return log;
}

}  // namespace

void set_task_log(std::function<void(std::string_view)> sink) {
  auto& log = task_log();
  std::lock_guard guard(log.lock);
  log.sink = std::move(sink);
}

void log_task_line(std::string_view line) {
  auto& log = task_log();
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard guard(log.lock);
    // Copied under the lock and called after it is released, so a sink that itself logs or
    // replaces the sink does not deadlock here.
    sink = log.sink;
  }
  if (sink) return sink(line);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    // Rethrowing gives access to the held exception's type; the pointer must not be null, which
    // end_of_task checks first.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of an unknown kind";
  }
}

void end_of_task(std::string_view name, const std::exception_ptr& e, const std::function<void()>& on_failure) {
  if (!e) return;
  log_task_line("task " + std::string(name) + " ended: " + exception_text(e));
  if (!on_failure) return;
  // The owner's end must not end the program in its turn.
  try {
    on_failure();
  } catch (...) {
    log_task_line("task " + std::string(name) + ": its owner's end failed too");
  }
}

}  // namespace kl
