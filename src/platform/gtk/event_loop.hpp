#pragma once
// Work handed to the GTK main loop from any thread, run there in posting order. Shared
// with the threads that post (scheme requests, answers), so that a thread finishing after
// the application ended posts into nothing instead of into freed memory.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kl::platform::gtk {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  EventLoop() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> work);
  bool on_loop() const { return std::this_thread::get_id() == owner_; }
  // Drops queued and later work; called when the application ends.
  void close();

 private:
  void drain();
  std::thread::id owner_;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace kl::platform::gtk
