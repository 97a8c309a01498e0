#pragma once
// The shared async runtime: worker threads running tasks (and C++20 coroutines through
// Boost.Asio), and a separate blocking pool for files, panels, printing and programs,
// so that neither the event-loop thread nor a worker ever waits on such work. These are
// the program's threads; nothing else starts one unless it is named where it is made.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kl {

struct RuntimeLimits {
  unsigned workers = 2;
  unsigned blocking_threads = 16;
  // Work waiting or running in each pool; past it a spawn is refused, never queued.
  std::size_t max_queued_tasks = 4096;
  std::size_t max_queued_blocking = 1024;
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
  // Stops accepting work and joins every thread; pending tasks are dropped.
  void stop();

  const RuntimeLimits& limits() const { return limits_; }

 private:
  RuntimeLimits limits_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> queued_tasks_{0};
  std::atomic<std::size_t> queued_blocking_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace kl
