#include "platform/clock.hpp"

namespace kl::platform {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_seconds() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : std::uint64_t(s.count());
  }
  void sleep_for(std::uint64_t seconds, Waker& waker, const std::function<bool()>& interrupted) override {
    // In steps of a day at most: a wait until the steady clock's far end would overflow
    // inside the condition variable's own clock arithmetic.
    constexpr auto step = std::chrono::hours(24);
    const auto until = saturating_add(now(), seconds);
    std::unique_lock lock(waker.mutex);
    for (;;) {
      const auto at = now();
      if (at >= until || interrupted()) return;
      const auto next = until - at > step ? at + step : until;
      waker.changed.wait_until(lock, next, interrupted);
    }
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kl::platform
