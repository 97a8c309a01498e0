#pragma once
// The shared async runtime: worker threads running tasks (and C++20 coroutines through
// Boost.Asio), and a separate blocking pool for files, panels, printing and programs,
// so that neither the event-loop thread nor a worker ever waits on such work.
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kl {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  // Stops accepting work and joins every thread; pending tasks are dropped.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace kl
