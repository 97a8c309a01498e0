#include "base/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

#include "base/signal_stack.hpp"

namespace kl {

namespace {

// Takes a place in a pool's queue, or answers false when the queue is full.
bool take_place(std::atomic<std::size_t>& queued, std::size_t limit) {
  auto now = queued.load();
  do {
    if (now >= limit) return false;
  } while (!queued.compare_exchange_weak(now, now + 1));
  return true;
}

// Gives the place back when the work has run, or when it is dropped unrun at the stop.
struct Place {
  std::atomic<std::size_t>* queued;
  explicit Place(std::atomic<std::size_t>& q) : queued(&q) {}
  Place(Place&& o) noexcept : queued(std::exchange(o.queued, nullptr)) {}
  Place(const Place&) = delete;
  ~Place() {
    if (queued) queued->fetch_sub(1);
  }
};

}  // namespace

Runtime::Runtime(RuntimeLimits limits)
    : limits_(limits), guard_(io_.get_executor()), blocking_(limits.blocking_threads ? limits.blocking_threads : 1) {
  if (limits_.workers == 0) limits_.workers = 1;
  for (unsigned i = 0; i < limits_.workers; ++i)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "async-worker");
      use_signal_stack();
      io_.run();
    });
}

Runtime::~Runtime() { stop(); }

bool Runtime::spawn(std::function<void()> task) {
  if (stopped_.load() || !take_place(queued_tasks_, limits_.max_queued_tasks)) return false;
  boost::asio::post(io_, [place = std::make_shared<Place>(queued_tasks_), task = std::move(task)] { task(); });
  return true;
}

bool Runtime::spawn_blocking(std::function<void()> work) {
  if (stopped_.load() || !take_place(queued_blocking_, limits_.max_queued_blocking)) return false;
  boost::asio::post(blocking_, [place = std::make_shared<Place>(queued_blocking_), work = std::move(work)] {
    use_signal_stack();  // the pool makes its threads itself; the first work on each sets it up
    work();
  });
  return true;
}

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kl
