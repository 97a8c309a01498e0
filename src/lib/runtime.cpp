/*
 * Runs tasks on workers that share one io_context, and blocking work on a separate pool. Both go
 * through post, so the caller never runs the work inline.
 */
#include "lib/runtime.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace kl {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(io_.get_executor()), blocking_(blocking_threads ? blocking_threads : 1) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "async-worker");
      io_.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { boost::asio::post(blocking_, std::move(work)); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Without the guard an idle run() may return; stop() then makes workers leave after their
  // current handler instead of draining the queue.
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kl
