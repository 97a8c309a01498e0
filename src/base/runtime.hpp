#pragma once
// The shared async runtime: worker threads running tasks (and C++20 coroutines through
// Boost.Asio), and a separate blocking pool for files, panels, printing and programs,
// so that neither the event-loop thread nor a worker ever waits on such work. These are
// the program's threads; nothing else starts one unless it is named where it is made.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kl {

struct RuntimeLimits {
  unsigned workers = 2;
  // The blocking pool's threads for files, panels, the app scheme and all other blocking
  // work that does not wait on an outside party.
  unsigned blocking_threads = 16;
  // Threads the pool has besides, for waits on outside parties (websites, LAN hosts,
  // providers, devices, print tools): all of them together hold at most these, each
  // facility at most its share's, so that slow peers never hold the threads above, nor one
  // facility's peers all of these.
  unsigned outside_threads = 24;
  // Work waiting or running in each pool; past it a spawn is refused, never queued.
  std::size_t max_queued_tasks = 4096;
  std::size_t max_queued_blocking = 1024;
};

// What the calling thread is doing now, as the runtime and the event loop mark it, so that a
// wait on an outside party can tell where it was started from (the network layer refuses,
// in the test build, to wait where file commands or the event loop would wait behind it).
enum class ThreadRole {
  plain,       // a thread of its own: a test's, or one a facility names where it makes it
  event_loop,  // the platform's event loop
  worker,      // an async worker
  file_pool,   // the blocking pool, for work that waits on no outside party
  outside,     // the blocking pool, within a share for waits on outside parties
};
ThreadRole thread_role();
// The command (or share) the calling thread works for, where known; empty otherwise.
std::string_view thread_job();

// Marks the calling thread while it lives, then gives back the mark it found. A job's name
// must live as long as the program (a command's or a share's name).
class ThreadMark {
 public:
  explicit ThreadMark(ThreadRole role);
  ThreadMark(ThreadRole role, std::string_view job);
  ~ThreadMark();
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;

 private:
  ThreadRole role_;
  std::string_view job_;
};

// A facility's share of the blocking pool for its waits on outside parties: the places its
// waits may hold at once, queued or running.
struct OutsideShare {
  std::string_view name;
  unsigned threads = 4;
};

class Runtime {
 public:
  explicit Runtime(RuntimeLimits limits);
  Runtime(unsigned workers, unsigned blocking_threads) : Runtime(RuntimeLimits{workers, blocking_threads}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // False, and the work dropped, when the pool's queue is full or the runtime stopped.
  [[nodiscard]] bool spawn(std::function<void()> task);
  [[nodiscard]] bool spawn_blocking(std::function<void()> work);
  // Work that waits on an outside party, on the blocking pool within the places of its
  // facility's share and of all outside waits: false, and the work dropped, past either or
  // where `spawn_blocking` would refuse. Waiting or running, it holds its places.
  [[nodiscard]] bool spawn_outside(OutsideShare share, std::function<void()> work);
  // Stops accepting work and joins every thread; pending tasks are dropped.
  void stop();
  // As `stop`, but waits at most `bound` for blocking work that is running: false when some
  // still runs then (a wait on an outside party with no stop hook). Its threads are left to
  // it, never joined: the process must then end without destroying what that work uses.
  [[nodiscard]] bool stop(std::chrono::milliseconds bound);
  // Blocking work running now, and the places of outside waits that are taken.
  std::size_t blocking_running() const { return running_blocking_.load(); }
  std::size_t outside_held() const { return outside_held_.load(); }

  const RuntimeLimits& limits() const { return limits_; }

 private:
  struct Share {
    explicit Share(std::string_view n) : name(n) {}
    std::string name;
    std::atomic<std::size_t> held{0};
  };
  // The named share, made on its first use; none past a bound on names (they come from the
  // code, never from a page).
  Share* share(std::string_view name);
  void post_blocking(std::function<void()> work, std::shared_ptr<void> places, ThreadRole role, std::string_view job);
  void stop_workers();

  RuntimeLimits limits_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  // Owned by pointer so that a stop that leaves work running can leave its threads too.
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> queued_tasks_{0};
  std::atomic<std::size_t> queued_blocking_{0};
  std::atomic<std::size_t> running_blocking_{0};
  std::atomic<std::size_t> outside_held_{0};
  std::mutex shares_lock_;
  std::deque<Share> shares_;
  std::atomic<bool> stopped_{false};
  bool left_running_ = false;  // set by the stop alone
};

}  // namespace kl
