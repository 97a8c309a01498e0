#pragma once
// The daily automatic update check: 30 seconds after start, then every hour a look
// whether a day has passed since the last recorded check.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "updates/state.hpp"

namespace kl {

inline constexpr std::uint64_t auto_check_first_wait_seconds = 30;
inline constexpr std::uint64_t auto_check_look_seconds = 3600;
inline constexpr std::uint64_t auto_check_day_ms = 86'400'000;

// Due with no last check, a last check in the future (the clock went back), or one at
// least a whole day old.
bool auto_check_due(std::optional<std::uint64_t> last_at, std::uint64_t now);

// The thread's body until `stopping` holds: `check` runs on this thread when a check is
// due and automatic checks are allowed.
void auto_update_thread(Updates& updates, platform::Clock& clock, platform::Waker& waker,
                        const std::atomic<bool>& stopping, const std::function<void()>& check);

// Owns the thread: it ends when this goes, between looks or once a running check ends.
class AutoUpdates {
 public:
  AutoUpdates(Updates& updates, platform::Clock& clock, std::function<void()> check);
  ~AutoUpdates();
  AutoUpdates(const AutoUpdates&) = delete;
  AutoUpdates& operator=(const AutoUpdates&) = delete;

  void stop();
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  platform::Waker waker_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kl
