#pragma once
// The clocks that waits between requests run on: the system's, or a test's that moves
// only when told. A wait ends early, at once, when its owner wakes it and `interrupted`
// holds; `interrupted` is checked with the waker's lock held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kl::platform {

struct Waker {
  std::mutex mutex;
  std::condition_variable changed;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Whole seconds since the Unix epoch; 0 before it.
  virtual std::uint64_t unix_seconds() const = 0;
  // Waits `seconds`, or less once `interrupted` holds after `waker` was notified.
  virtual void sleep_for(std::uint64_t seconds, Waker& waker, const std::function<bool()>& interrupted) = 0;
};

Clock& system_clock();

// `at` + `seconds`, held at the clock's end rather than wrapping past it.
inline Clock::time_point saturating_add(Clock::time_point at, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - at).count();
  if (room < 0 || secs >= std::uint64_t(room)) return Clock::time_point::max();
  return at + std::chrono::seconds(secs);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace kl::platform
