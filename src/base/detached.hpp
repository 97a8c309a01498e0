#pragma once
// Every coroutine the shell starts without awaiting it ends here. Asio's own `detached` drops
// an exception unseen, and with it whatever the coroutine held (a socket, its owner's last
// word): here the end is logged with the task's name and what ended it, and the owner's end
// runs, so no task can vanish without a word.
//
//   spawn_detached(executor, relay_client(...), "relay client", [=] { tell_the_page_stopped(); });
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace kl {

// Where the lines of task ends go: standard error until setup points them at the program's
// log. Any thread.
void set_task_log(std::function<void(std::string_view)> sink);
void log_task_line(std::string_view line);

// What an exception says: its what(), or that it was of an unknown kind.
std::string exception_text(const std::exception_ptr& e);

// The one ending of a detached task: a task that ends by an exception is logged as
// "task <name> ended: <what>", then `on_failure` runs (on the task's executor). A task that
// returns normally ends silently: it said its own last word.
void end_of_task(std::string_view name, const std::exception_ptr& e, const std::function<void()>& on_failure);

// Starts `task` (an awaitable, or a function giving one) on `executor` without awaiting it.
template <class Executor, class Task>
void spawn_detached(Executor&& executor, Task&& task, std::string name, std::function<void()> on_failure = {}) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr e, auto&&...) {
                          end_of_task(name, e, on_failure);
                        });
}

}  // namespace kl
