#include "platform/gtk/event_loop.hpp"

#include <glib.h>

namespace kl::platform::gtk {

namespace {
struct Wakeup {
  std::shared_ptr<EventLoop> loop;
};
}  // namespace

void EventLoop::post(std::function<void()> work) {
  std::lock_guard lock(m_);
  if (closed_) return;
  queue_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source drains the whole queue, which keeps the posting order that separate
  // sources would not promise.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<Wakeup*>(data)->loop->drain();
        return G_SOURCE_REMOVE;
      },
      new Wakeup{shared_from_this()}, [](gpointer data) { delete static_cast<Wakeup*>(data); });
}

void EventLoop::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_);
    batch.swap(queue_);
    scheduled_ = false;
  }
  for (auto& work : batch) work();
}

void EventLoop::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(m_);
  closed_ = true;
  dropped.swap(queue_);
}

}  // namespace kl::platform::gtk
