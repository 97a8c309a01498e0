// The live server's async pieces: queues that close with their last sender, one-shot replies,
// watched values, the long-poll lock and the skipping ticker, each driven by coroutines on a
// real io_context and fed from other threads. (tests/live/async_stress.cpp runs the same
// pieces under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "live/net/async.hpp"
#include "run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kl::live::net;
using namespace std::chrono_literals;

// Runs `task` to its end on a fresh io_context on this thread; answers its result.
using kltest::run_task;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutines spawned to run on past their spawner take what they use as parameters: a lambda's
// captures would go with the lambda.
asio::awaitable<void> wait_forever(QueueReceiver<int>& rx) {
  (void)co_await rx.recv();
  ADD_FAILURE() << "woken after its context ended";
}

asio::awaitable<void> hold_in_turn(AsyncLock& lock, std::vector<std::string>& order, std::string name) {
  auto guard = co_await lock.lock();
  order.push_back(name + "+");
  co_await pause(5ms);
  order.push_back(name + "-");
}

asio::awaitable<void> give_up_waiting(AsyncLock& lock) { co_await (lock.lock() || pause(1ms)); }

TEST(LiveAsyncQueue, DeliversInOrderThenEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_queue<int>();
  auto second = tx;
  std::thread producer([a = std::move(tx), b = std::move(second)]() mutable {
    for (int i = 0; i < 100; ++i) a.put(i);
    a.reset();
    b.put(100);
  });
  auto got = run_task([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await rx.recv()) out.push_back(*item);
    co_return out;
  }());
  producer.join();
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(LiveAsyncQueue, PutFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_TRUE(tx.put("kept"));
  rx.reset();
  EXPECT_FALSE(tx.put("dropped"));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(LiveAsyncQueue, WeighsItemsAndWaitsForRoomWithOneItemAlwaysFitting) {
  auto [tx, rx] = make_queue<std::string>([](const std::string& s) { return s.size(); });
  auto done = run_task([&, &tx = tx, &rx = rx]() -> asio::awaitable<bool> {
    // An empty queue takes an item larger than the limit.
    EXPECT_TRUE(co_await tx.put_when_room(std::string(50, 'a'), 10));
    EXPECT_EQ(tx.queued_bytes(), 50u);
    // The next waits until the first is taken.
    bool second_in = false;
    auto putter = [&]() -> asio::awaitable<void> {
      co_await tx.put_when_room("b", 10);
      second_in = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, putter(), asio::detached);
    co_await pause(20ms);
    EXPECT_FALSE(second_in);
    auto first = co_await rx.recv();
    EXPECT_EQ(first->size(), 50u);
    for (int i = 0; i < 1000 && !second_in; ++i) co_await pause(1ms);
    EXPECT_TRUE(second_in);
    EXPECT_EQ(rx.queued_bytes(), 1u);
    co_return true;
  }());
  EXPECT_TRUE(done);
}

TEST(LiveAsyncQueue, AWaitThatLosesARaceLeavesTheItemQueued) {
  auto [tx, rx] = make_queue<int>();
  auto outcome = run_task([&, &rx = rx]() -> asio::awaitable<int> {
    auto first = co_await (rx.recv() || pause(5ms));
    EXPECT_EQ(first.index(), 1u);
    co_return 0;
  }());
  (void)outcome;
  tx.put(7);
  auto again = rx.try_recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
  EXPECT_FALSE(rx.try_recv());
}

TEST(LiveAsyncQueue, AContextDestroyedWhileWaitingLeavesSendersHarmless) {
  auto [tx, rx] = make_queue<int>();
  {
    asio::io_context io;
    asio::co_spawn(io, wait_forever(rx), asio::detached);
    io.run_for(20ms);
  }
  std::thread([&, tx = std::move(tx)] { tx.put(1); }).join();
  SUCCEED();
}

TEST(LiveAsyncOneShot, CarriesOneValueOrNothingWhenTheSenderGoes) {
  auto [tx, rx] = make_one_shot<std::string>();
  std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("report")); }).join();
  EXPECT_EQ(run_task(rx.recv()), std::optional<std::string>("report"));

  auto [tx2, rx2] = make_one_shot<int>();
  std::thread([tx = std::move(tx2)]() mutable { tx.reset(); }).join();
  EXPECT_EQ(rx2.wait(), std::nullopt);

  auto [tx3, rx3] = make_one_shot<int>();
  rx3.reset();
  EXPECT_FALSE(tx3.receiver_alive());
  EXPECT_FALSE(tx3.send(3));
}

TEST(LiveAsyncOneShot, ABlockedThreadWakesOnTheReply) {
  auto [tx, rx] = make_one_shot<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(42);
  });
  EXPECT_EQ(rx.wait(), std::optional<int>(42));
  sender.join();
}

TEST(LiveAsyncWatched, WaitersWakeWhenTheValueMeetsTheirCondition) {
  Watched<int> value(0);
  std::thread setter([value] {
    for (int i = 1; i <= 50; ++i) value.set(i);
  });
  EXPECT_EQ(run_task(value.until([](int v) { return v == 50; })), 50);
  setter.join();
}

// A pump races each message against its end; the waits that lose must not pile up on a value
// that may never change.
TEST(LiveAsyncWatched, WaitsThatLoseARaceAreNotKept) {
  Watched<bool> ended(false);
  auto held = run_task([ended]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1000; ++i) {
      asio::steady_timer now(ex, 0ms);
      (void)co_await (now.async_wait(asio::use_awaitable) || ended.until([](bool e) { return e; }));
    }
    co_return ended.waits_held();
  }());
  EXPECT_LE(held, 1u);
}

TEST(LiveAsyncLock, HoldsAcrossWaitsAndHandsOverInTurn) {
  AsyncLock lock;
  std::vector<std::string> order;
  run_task([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, hold_in_turn(lock, order, "a"), asio::detached);
    asio::co_spawn(ex, hold_in_turn(lock, order, "b"), asio::detached);
    // A waiter that gives up leaves the line without taking a turn.
    asio::co_spawn(ex, give_up_waiting(lock), asio::detached);
    asio::co_spawn(ex, hold_in_turn(lock, order, "c"), asio::detached);
    co_return 0;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_TRUE(lock.try_lock_now());
}

TEST(LiveAsyncTicker, SkipsTheTicksItMissedInsteadOfBursting) {
  auto skipped = run_task([]() -> asio::awaitable<std::uint64_t> {
    SkippingTicker ticker(co_await asio::this_coro::executor, 8ms);
    // The thread is busy for six periods: those ticks are gone, and the next tick comes
    // once, not six times in a row.
    std::this_thread::sleep_for(48ms);
    auto first = co_await ticker.next();
    co_return first;
  }());
  EXPECT_GE(skipped, 1u);
}

}  // namespace
