/*
 * Runs the automatic update check on a thread of its own. The loop sleeps on the waker, looks at
 * the stored time of the last check and calls `check` when one is due; stop() sets the flag, wakes
 * the sleeper and joins.
 */
#include "updates/auto_check.hpp"

#include <mutex>

namespace kl {

bool auto_check_due(std::optional<std::uint64_t> last_at, std::uint64_t now) {
  // The middle test has to come before the subtraction, which would wrap round for a last check
  // later than now.
  return !last_at || now < *last_at || now - *last_at >= auto_check_day_ms;
}

void auto_update_thread(Updates& updates, platform::Clock& clock, platform::Waker& waker,
                        const std::atomic<bool>& stopping, const std::function<void()>& check) {
  const auto stopped = [&] { return stopping.load(); };
  clock.sleep_for(auto_check_first_wait_seconds, waker, stopped);
  while (!stopped()) {
    std::optional<std::uint64_t> at;
    if (auto last = updates.prefs().last) at = last->at;
    if (auto_update_allowed(updates) && auto_check_due(at, updates.wall())) check();
    if (stopped()) return;
    clock.sleep_for(auto_check_look_seconds, waker, stopped);
  }
}

AutoUpdates::AutoUpdates(Updates& updates, platform::Clock& clock, std::function<void()> check) {
  // The thread borrows `updates` and `clock`, so both must outlive this object.
  thread_ = std::thread([this, &updates, &clock, check = std::move(check)] {
    auto_update_thread(updates, clock, waker_, stopping_, check);
  });
}

AutoUpdates::~AutoUpdates() { stop(); }

void AutoUpdates::stop() {
  {
    // Set under the waker's lock, so a wait that has just tested the flag cannot miss it.
    std::lock_guard g(waker_.mutex);
    stopping_ = true;
  }
  waker_.changed.notify_all();
  // A second stop(), such as the destructor's after an explicit one, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kl
