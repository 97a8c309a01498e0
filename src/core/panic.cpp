#include "core/panic.hpp"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/startlog.hpp"

namespace kl {

namespace {

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  std::string text = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
  }
  mark_panic("std::terminate", text.c_str());
  if (previous_terminate) previous_terminate();
  std::abort();
}

#if !defined(__SANITIZE_ADDRESS__)
void on_fatal_signal(int sig) {
  // Best effort: the process is going down; the mark may not make it if the fault came
  // from inside the log itself.
  mark_panic("signal", sigabbrev_np(sig) ? sigabbrev_np(sig) : "unknown");
  signal(sig, SIG_DFL);
  raise(sig);
}
#endif

}  // namespace

void mark_panic(const char* where, const char* text) {
  std::string line = std::string("PANIC panicked at ") + where;
  if (text && *text) line += std::string(":\n") + text;
  startlog_mark(line);
}

void install_panic_hook() {
  previous_terminate = std::set_terminate(on_terminate);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers keep their own handlers in test builds: their reports say more.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_fatal_signal);
#endif
}

}  // namespace kl
