// The live server's async pieces under ThreadSanitizer: many threads feed queues, watched values,
// one-shot replies and the long-poll lock while coroutines on a pool of threads consume them.
// Built apart from the main build (which uses AddressSanitizer) with -fsanitize=thread; any
// race report fails the run, and so does a lost or doubled item.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "live/net/async.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kl::live::net;

namespace {

constexpr int producers = 8;
constexpr int items_each = 5000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "async stress: %s\n", what);
    std::exit(1);
  }
}

asio::awaitable<void> consume(QueueReceiver<int> rx, std::atomic<long>& sum, std::atomic<int>& count,
                              OneShotSender<int> done) {
  int n = 0;
  while (auto item = co_await rx.recv()) {
    sum += *item;
    ++n;
  }
  count = n;
  done.send(n);
}

asio::awaitable<void> guarded_increments(AsyncLock& lock, long& shared, int rounds, std::atomic<int>& finished) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await lock.lock();
    // Nothing but the lock orders these: a missing hand-over shows as a race.
    long v = shared;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    shared = v + 1;
  }
  ++finished;
}

asio::awaitable<void> racing_receives(QueueReceiver<int> rx, std::atomic<int>& got, OneShotSender<int> done) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer t(ex, std::chrono::microseconds(50));
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) {
      if (!std::get<0>(r)) break;
      ++got;
    }
  }
  done.send(got);
}

asio::awaitable<void> watch_until(Watched<int> value, int target, std::atomic<int>& seen) {
  co_await value.until([target](int v) { return v >= target; });
  ++seen;
}

}  // namespace

int main() {
  asio::thread_pool pool(4);

  // Many producers on plain threads, one consumer coroutine on the pool.
  {
    auto [tx, rx] = make_queue<int>();
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    auto [done_tx, done_rx] = make_one_shot<int>();
    asio::co_spawn(pool, consume(std::move(rx), sum, count, std::move(done_tx)), asio::detached);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx]() {
        for (int i = 1; i <= items_each; ++i) tx.put(i);
      });
    }
    tx.reset();
    for (auto& t : threads) t.join();
    auto n = done_rx.wait();
    check(n && *n == producers * items_each, "queue lost or doubled items");
    check(sum == long(producers) * items_each * (items_each + 1) / 2, "queue sum");
  }

  // Receives raced against timers: every item is taken once, none is lost to a cancelled wait.
  {
    auto [tx, rx] = make_queue<int>();
    std::atomic<int> got{0};
    auto [done_tx, done_rx] = make_one_shot<int>();
    // Racing with `||` needs a strand on a pool: the group's cancellation is not thread-safe.
    asio::co_spawn(asio::make_strand(pool), racing_receives(std::move(rx), got, std::move(done_tx)), asio::detached);
    std::thread feeder([tx = std::move(tx)] {
      for (int i = 0; i < 20000; ++i) tx.put(i);
    });
    feeder.join();
    auto n = done_rx.wait();
    check(n && *n == 20000, "a cancelled receive lost an item");
  }

  // Coroutines on four threads share a counter only through the lock.
  {
    AsyncLock lock;
    long shared = 0;
    std::atomic<int> finished{0};
    for (int c = 0; c < 8; ++c) asio::co_spawn(pool, guarded_increments(lock, shared, 2000, finished), asio::detached);
    for (int i = 0; i < 6000 && finished < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    check(finished == 8, "lock holders did not finish");
    check(lock.try_lock_now(), "lock left held");
    check(shared == 8 * 2000, "lock let two holders in");
  }

  // Watchers woken by setters on other threads; one-shots answered across threads.
  {
    Watched<int> value(0);
    std::atomic<int> seen{0};
    for (int w = 0; w < 16; ++w) asio::co_spawn(pool, watch_until(value, 1000 + w, seen), asio::detached);
    std::vector<std::thread> setters;
    for (int s = 0; s < 4; ++s) {
      setters.emplace_back([value] {
        for (int i = 0; i < 2000; ++i) value.update([](int& v) { ++v; });
      });
    }
    for (auto& t : setters) t.join();
    for (int i = 0; i < 6000 && seen < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    check(seen == 16, "a watcher missed its value");

    for (int i = 0; i < 2000; ++i) {
      auto [tx, rx] = make_one_shot<int>();
      std::thread t([tx = std::move(tx), i]() mutable { tx.send(i); });
      auto v = rx.wait();
      t.join();
      check(v && *v == i, "one-shot reply");
    }
  }

  pool.join();
  std::puts("async stress: ok");
  return 0;
}
