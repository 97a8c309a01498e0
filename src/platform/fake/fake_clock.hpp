#pragma once
// The test clock: every wait is recorded. Running free (the default) a wait passes at
// once and moves the clock by its length; held, a wait blocks until the test moves the
// clock past its end or its owner interrupts it.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/clock.hpp"

namespace kl::platform::fake {

class FakeClock final : public kl::platform::Clock {
 public:
  explicit FakeClock(bool held = false) : held_(held) {}

  time_point now() const override {
    std::lock_guard g(m_);
    return saturating_add(start_, elapsed_);
  }
  std::uint64_t unix_seconds() const override {
    std::lock_guard g(m_);
    return wall_ + elapsed_;
  }
  void sleep_for(std::uint64_t seconds, Waker& waker, const std::function<bool()>& interrupted) override {
    std::uint64_t until;
    {
      std::lock_guard g(m_);
      waits_.push_back(seconds);
      until = saturating_add(elapsed_, seconds);
      if (!held_) {
        elapsed_ = until;
        return;
      }
      waker_ = &waker;
    }
    std::unique_lock lock(waker.mutex);
    waker.changed.wait(lock, [&] { return interrupted() || elapsed() >= until; });
  }

  // Moves a held clock on, waking the waits that end by then.
  void advance(std::uint64_t seconds) {
    Waker* w;
    {
      std::lock_guard g(m_);
      elapsed_ = saturating_add(elapsed_, seconds);
      w = waker_;
    }
    if (w) {
      std::lock_guard g(w->mutex);
      w->changed.notify_all();
    }
  }
  std::vector<std::uint64_t> waits() const {
    std::lock_guard g(m_);
    return waits_;
  }
  std::uint64_t elapsed() const {
    std::lock_guard g(m_);
    return elapsed_;
  }
  void set_wall(std::uint64_t unix_seconds) {
    std::lock_guard g(m_);
    wall_ = unix_seconds;
  }

 private:
  mutable std::mutex m_;
  const bool held_;
  time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t wall_ = 1'800'000'000;
  std::uint64_t elapsed_ = 0;
  std::vector<std::uint64_t> waits_;
  Waker* waker_ = nullptr;
};

}  // namespace kl::platform::fake
