/*
 * Runs work on the event-loop thread while the caller waits for it.
 */
#include "platform/app.hpp"

#include <condition_variable>
#include <mutex>

namespace kl::platform {

void App::run_sync(const std::function<void()>& work) {
  // Waiting on the loop itself would block the thread that must run the posted work.
  if (on_event_loop()) {
    work();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    work();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace kl::platform
