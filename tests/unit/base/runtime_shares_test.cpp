// The blocking pool's shares for waits on outside parties, and a stop that does not wait for
// work that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Work held until the test lets it go.
class HeldGate {
 public:
  // The caller is counted under the lock before it blocks, so waiting() == 6 means six threads
  // have got here. The condition variable gives the lock up while it waits, which lets further
  // callers and open() in.
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    open_cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    open_cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable open_cv_;
  // Never set back: a wait() that comes after open() returns at once.
  bool open_ = false;
  // Counts arrivals and does not fall when a wait ends.
  int waiting_ = 0;
};

// Polls for up to 3000 x 10 ms, about 30 seconds, and returns early on success. ready is called
// once more for the result, so the condition must stay true once it has come true.
template <class F>
bool soon(F ready) {
  for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

// Six outside places are fewer than two shares of 4 need, so the total can run out while a share
// still has room.
kl::RuntimeLimits small_pool() {
  kl::RuntimeLimits limits;
  limits.workers = 1;
  limits.blocking_threads = 2;
  limits.outside_threads = 6;
  return limits;
}

TEST(RuntimeShares, EachShareAndAllOutsideWaitsHoldTheirPlacesToTheEdge) {
  kl::Runtime runtime(small_pool());
  HeldGate gate;
  auto held = [&gate] { gate.wait(); };
  const kl::OutsideShare website{"website", 4}, plc{"plc", 4}, print{"print", 4};
  struct Row {
    kl::OutsideShare share;
    bool taken;
    const char* why;
  } rows[] = {
      {website, true, "1 of the share's 4"},
      {website, true, "2 of 4"},
      {website, true, "3 of 4"},
      {website, true, "the share's last place"},
      {website, false, "one past the share"},
      {plc, true, "another share has its own places: 5 of all 6"},
      {plc, true, "the last place of all outside waits"},
      {print, false, "one past all outside waits, in a share with room"},
  };
  // The order of the rows matters: each accepted wait keeps its place until the gate opens, so 4
  // for website and 2 for plc use up all 6 before print asks.
  for (const auto& r : rows) EXPECT_EQ(runtime.spawn_outside(r.share, held), r.taken) << r.why;
  // spawn_outside only reports that the work was accepted; the threads reach the gate some time
  // later.
  ASSERT_TRUE(soon([&] { return gate.waiting() == 6; }));
  EXPECT_EQ(runtime.outside_held(), 6u);

  // The pool's own threads still run other work while every outside place is held.
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(runtime.spawn_blocking([&ran] { ++ran; }));
  EXPECT_TRUE(soon([&] { return ran == 4; })) << "blocking work waited behind outside waits";

  // Places come back as the waits end.
  gate.open();
  ASSERT_TRUE(soon([&] { return runtime.outside_held() == 0; }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(runtime.spawn_outside(website, [] {})) << i;
}

TEST(RuntimeShares, AWaitHoldsItsPlaceWhileItWaitsForAThread) {
  kl::RuntimeLimits limits = small_pool();
  limits.blocking_threads = 1;
  limits.outside_threads = 1;
  kl::Runtime runtime(limits);
  HeldGate gate;
  // Other blocking work holds both of the pool's threads: the outside wait queues.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(runtime.spawn_blocking([&gate] { gate.wait(); }));
  // Two blocking jobs run at once though blocking_threads is 1, so ordinary work can take up the
  // thread added for outside waits too.
  ASSERT_TRUE(soon([&] { return gate.waiting() == 2; }));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(runtime.spawn_outside({"scanner"}, [&ran] { ran = true; }));
  // The place is taken when the wait is accepted, not when it starts to run.
  EXPECT_FALSE(runtime.spawn_outside({"scanner"}, [] {})) << "the queued wait holds the one outside place";
  gate.open();
  EXPECT_TRUE(soon([&] { return ran.load(); }));
  ASSERT_TRUE(soon([&] { return runtime.outside_held() == 0; }));
}

TEST(RuntimeStop, ABoundedStopLeavesWorkThatDoesNotEndAndWaitsForWorkThatDoes) {
  {
    kl::Runtime runtime(small_pool());
    ASSERT_TRUE(runtime.spawn_blocking([] { std::this_thread::sleep_for(100ms); }));
    // The work must have started, so that the stop meets running work and not a queued job.
    ASSERT_TRUE(soon([&] { return runtime.blocking_running() == 1; }));
    EXPECT_TRUE(runtime.stop(30s)) << "work that ends within the bound is waited for";
    EXPECT_EQ(runtime.blocking_running(), 0u);
  }
  // Declared outside the block so that it outlives the runtime: the wait left behind by the stop
  // still uses it.
  HeldGate gate;
  {
    kl::Runtime runtime(small_pool());
    ASSERT_TRUE(runtime.spawn_outside({"plc"}, [&gate] { gate.wait(); }));
    ASSERT_TRUE(soon([&] { return gate.waiting() == 1; }));
    EXPECT_FALSE(runtime.stop(200ms)) << "a wait without a stop hook is left, not joined";
    EXPECT_EQ(runtime.blocking_running(), 1u);
    EXPECT_FALSE(runtime.spawn_blocking([] {})) << "nothing starts after the stop";
    gate.open();
    // Work left by the stop is counted until it returns. Reaching 0 here means it has ended before
    // the runtime is destroyed.
    ASSERT_TRUE(soon([&] { return runtime.blocking_running() == 0; }));
  }
}

}  // namespace
