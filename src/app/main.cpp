// The whole life of the process, in a fixed order: the start-up log, the fatal-error
// hook, the portable decision, the single-instance hand-over (first: a second start
// hands over and ends), the app scheme and the command entry, then setup on the event
// loop.
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/shell.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "core/panic.hpp"
#include "core/single_instance.hpp"
#include "core/startlog.hpp"
#include "links/queues.hpp"
#include "live/net/server.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "protocol/scheme.hpp"
#include "protocol/site.hpp"

namespace {

// How long the end waits for blocking work still running once every stop hook has fired:
// past it the process ends around that work (a wait on an outside party without a hook).
constexpr auto quit_bound = std::chrono::seconds(2);

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Second starts that arrive before setup has built the queues wait here for it. The
// listener calls in on the runtime and must not block, so nothing here waits.
class SecondStarts {
 public:
  void arrived(kl::SecondStart start) {
    std::lock_guard g(m_);
    if (shell_) return hand_over(std::move(start));
    if (waiting_.size() < waiting_limit) waiting_.push_back(std::move(start));
  }
  void ready(kl::Shell& shell) {
    std::lock_guard g(m_);
    shell_ = &shell;
    for (auto& start : waiting_) hand_over(std::move(start));
    waiting_.clear();
  }

 private:
  static constexpr std::size_t waiting_limit = 64;
  void hand_over(kl::SecondStart start) {
    (void)shell_->runtime.spawn(
        [shell = shell_, start = std::move(start)] { shell->launch->on_second_start(start.argv, start.cwd); });
  }
  std::mutex m_;
  kl::Shell* shell_ = nullptr;
  std::vector<kl::SecondStart> waiting_;
};

}  // namespace

int main(int argc, char** argv) {
  kl::startlog_mark("run: begin");
  kl::install_panic_hook();
  kl::find_portable_folder();
  kl::startlog_mark(kl::portable_folder() ? "portable copy found" : "installed copy (no portable data folder)");
  kl::startlog_mark("builder: plugins next (single-instance first on desktop: a second start hands over and exits)");

  std::vector<std::string> argv_all(argv, argv + argc);
  const std::string cwd = current_folder();

  // The runtime serves the second starts, so it is made before the single instance; the
  // application answers scheme requests and command bodies on its pools. The application
  // is declared first all the same, so that it outlives the runtime: work the runtime
  // drops at its end is answered into a living one.
  std::unique_ptr<kl::platform::gtk::GtkShellApp> app;
  kl::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()), 16);
  SecondStarts second_starts;
  std::unique_ptr<kl::SingleInstance> instance;
  if (auto socket = kl::instance_socket_path()) {
    auto handler = [&second_starts](kl::SecondStart start) { second_starts.arrived(std::move(start)); };
    auto outcome = kl::SingleInstance::start(*socket, {argv_all, cwd}, runtime.executor(), handler, instance);
    if (outcome == kl::SingleInstance::Outcome::handed_over) return 0;
    if (outcome == kl::SingleInstance::Outcome::not_handed_over) {
      // Never a second full copy beside the one that holds the socket.
      std::fputs("Korvelin desktop shell: the running copy did not take this start's arguments\n", stderr);
      return 1;
    }
  }

  app = kl::platform::gtk::make_gtk_app(argc, argv, runtime);
  if (!app) {
    kl::mark_panic("Korvelin desktop shell failed to start");
    std::fputs("Korvelin desktop shell failed to start\n", stderr);
    return 1;
  }

  kl::Shell shell{*app, runtime};

  app->set_scheme_handler("korvelin", [&shell](const kl::platform::SchemeRequest& request) {
    // Requests come only from windows, which setup builds after the site.
    return kl::serve_scheme_request(*shell.site, request);
  });
  // Calls come only from windows, which setup builds after the table.
  app->set_command_handler(
      [&shell](kl::CommandCall&& call) { return shell.commands && shell.commands->dispatch(std::move(call)); },
      [&shell](std::string_view name) { return shell.commands && shell.commands->body_in_place(name); });
  app->set_exit_listener([&shell] {
    kl::startlog_mark("exit requested");
    // Told while the windows close, so that the waits end meanwhile.
    kl::stop_outside_waits(shell);
  });
  // The session's end (or a terminal's interrupt) is a quit like any other: it goes
  // through the event loop so the exit is marked.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer a) {
          static_cast<kl::platform::gtk::GtkShellApp*>(a)->quit();
          return gboolean(G_SOURCE_CONTINUE);
        },
        app.get());

  std::vector<std::string> args(argv_all.begin() + (argc > 0 ? 1 : 0), argv_all.end());
  app->post([&] {
    auto done = kl::setup(shell, {args, cwd});
    if (!done) {
      kl::mark_panic("Failed to setup app: " + done.error());
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      std::exit(1);
    }
    second_starts.ready(shell);
    kl::startlog_mark("event loop ready");
  });

  int status = app->run();
  kl::stop_outside_waits(shell);
  // The automatic update thread is joined.
  shell.auto_updates.reset();
  if (shell.control) shell.control->close_for_exit();
  instance.reset();
  const bool polls_ended = !shell.account || shell.account->stop(quit_bound);
  if (!polls_ended) kl::startlog_mark("exit: left a sign-in poll that did not end in time");
  // Every live server stops and its thread is joined, before the pool its file reads use.
  kl::live::net::stop_live_servers();
  const bool work_ended = runtime.stop(quit_bound);
  if (!work_ended) kl::startlog_mark("exit: left blocking work that did not end in time");
  const bool all_ended = polls_ended && work_ended;
  if (shell.restart_program) {
    // The installed program starts only now that the single-instance socket is released,
    // and without this run's launch arguments: they were handled already.
    const std::string program = *shell.restart_program;
    char* const restart_argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), restart_argv);
    std::fprintf(stderr, "Korvelin desktop shell: the updated program did not start\n");
  }
  if (!all_ended) {
    // The work left behind still uses the shell's states: nothing is destroyed under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
