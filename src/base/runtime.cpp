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

// An outside wait's places: in the queue, among all outside waits and in its share.
struct OutsidePlaces {
  Place queued, outside, share;
};

// Names of shares are the facilities' own, a handful.
constexpr std::size_t max_shares = 64;

thread_local ThreadRole this_role = ThreadRole::plain;
thread_local std::string_view this_job;

}  // namespace

ThreadRole thread_role() { return this_role; }
std::string_view thread_job() { return this_job; }

ThreadMark::ThreadMark(ThreadRole role) : ThreadMark(role, this_job) {}
ThreadMark::ThreadMark(ThreadRole role, std::string_view job) : role_(this_role), job_(this_job) {
  this_role = role;
  this_job = job;
}
ThreadMark::~ThreadMark() {
  this_role = role_;
  this_job = job_;
}

Runtime::Runtime(RuntimeLimits limits)
    : limits_(limits),
      guard_(io_.get_executor()),
      blocking_(
          std::make_unique<boost::asio::thread_pool>(std::max(1u, limits.blocking_threads) + limits.outside_threads)) {
  if (limits_.workers == 0) limits_.workers = 1;
  for (unsigned i = 0; i < limits_.workers; ++i)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "async-worker");
      ThreadMark worker(ThreadRole::worker);
      use_signal_stack();
      io_.run();
    });
}

Runtime::~Runtime() {
  stop();
  // Threads left with work that still runs are never joined: the pool goes with the process.
  if (left_running_ && running_blocking_.load() > 0) (void)blocking_.release();
}

bool Runtime::spawn(std::function<void()> task) {
  if (stopped_.load() || !take_place(queued_tasks_, limits_.max_queued_tasks)) return false;
  // A task keeps the name of the job that spawned it, for the reports of misplaced waits.
  boost::asio::post(io_, [place = std::make_shared<Place>(queued_tasks_), task = std::move(task), job = thread_job()] {
    ThreadMark mark(ThreadRole::worker, job);
    task();
  });
  return true;
}

bool Runtime::spawn_blocking(std::function<void()> work) {
  if (stopped_.load() || !take_place(queued_blocking_, limits_.max_queued_blocking)) return false;
  post_blocking(std::move(work), std::make_shared<Place>(queued_blocking_), ThreadRole::file_pool, thread_job());
  return true;
}

bool Runtime::spawn_outside(OutsideShare place, std::function<void()> work) {
  Share* s = share(place.name);
  if (!s || stopped_.load() || !take_place(s->held, place.threads)) return false;
  Place in_share(s->held);
  if (!take_place(outside_held_, limits_.outside_threads)) return false;
  Place outside(outside_held_);
  if (!take_place(queued_blocking_, limits_.max_queued_blocking)) return false;
  Place queued(queued_blocking_);
  const std::string_view job = thread_job().empty() ? place.name : thread_job();
  post_blocking(
      std::move(work),
      std::make_shared<OutsidePlaces>(OutsidePlaces{std::move(queued), std::move(outside), std::move(in_share)}),
      ThreadRole::outside, job);
  return true;
}

Runtime::Share* Runtime::share(std::string_view name) {
  std::lock_guard g(shares_lock_);
  for (auto& s : shares_)
    if (s.name == name) return &s;
  if (shares_.size() >= max_shares) return nullptr;
  return &shares_.emplace_back(name);
}

void Runtime::post_blocking(std::function<void()> work, std::shared_ptr<void> places, ThreadRole role,
                            std::string_view job) {
  boost::asio::post(*blocking_, [this, places = std::move(places), work = std::move(work), role, job] {
    use_signal_stack();  // the pool makes its threads itself; the first work on each sets it up
    // Counted before the stop flag is read, and the stop reads the count after setting it:
    // a stop either waits for this work or this work sees the stop and does not start.
    running_blocking_.fetch_add(1);
    struct Ran {
      std::atomic<std::size_t>& running;
      ~Ran() { running.fetch_sub(1); }
    } ran{running_blocking_};
    ThreadMark mark(role, job);
    if (!stopped_.load()) work();
  });
}

void Runtime::stop_workers() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_->stop();
}

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  stop_workers();
  blocking_->join();
}

bool Runtime::stop(std::chrono::milliseconds bound) {
  if (stopped_.exchange(true)) return !left_running_;
  stop_workers();
  const auto until = std::chrono::steady_clock::now() + bound;
  // Looked at every few milliseconds: this runs once, as the process ends.
  while (running_blocking_.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running_blocking_.load() > 0) {
    // Its threads stay with the work they run; the process ends around them.
    left_running_ = true;
    return false;
  }
  blocking_->join();
  return true;
}

}  // namespace kl
