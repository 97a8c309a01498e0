#include "core/panic.hpp"

#include <signal.h>
#include <ucontext.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/signal_stack.hpp"
#include "core/startlog.hpp"

namespace kl {

namespace {

std::terminate_handler previous_terminate = nullptr;

// A fatal error leaves one line per thread: std::terminate's own abort() must not add
// a second.
thread_local bool panic_written __attribute__((tls_model("initial-exec"))) = false;

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal fatal_signals[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
                                         {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"}};

// Runs while the process may be in any state (inside malloc, with the log's lock held,
// at the end of an overflowed stack): only async-signal-safe calls, no allocation, no lock.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (!panic_written) {
    panic_written = true;
    const char* name = "signal";
    for (const auto& s : fatal_signals)
      if (s.number == sig) name = s.name;
#if defined(__x86_64__)
    auto pc = std::uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    std::uintptr_t pc = 0;
    (void)context;
#endif
    FixedText stage;
    stage.add("PANIC panicked at pc ").add_hex(pc).add(":\nfatal signal ").add(name);
    // The address means something only for a fault the kernel found (not one sent by kill).
    if (info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL))
      stage.add(", fault address ").add_hex(std::uintptr_t(info->si_addr));
    startlog_write_fatal(stage.view(), true);
  }
  // The default action ends the process as if no hook were there (core dump included):
  // the handler was reset on entry, and the signal is delivered again when it returns.
  errno = saved_errno;
  ::raise(sig);
}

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
  if (!panic_written) {
    panic_written = true;
    // The log's lock may be held by this very thread (a mark that threw), so the line
    // goes the lock-free way.
    FixedText stage;
    stage.add("PANIC panicked at std::terminate:\n").add(text);
    startlog_write_fatal(stage.view(), false);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

// The source file from its project folder on ("src/app/main.cpp"), not the build
// machine's path: the build names files so (CMakeLists.txt's macro prefix map), as no search
// of a whole path could tell the project's own "src" from a folder above it of that name.
// Debian's package flags map the folder they are read in to ".", and take precedence.
std::string_view project_path(std::string_view file) {
  if (file.starts_with("./")) file.remove_prefix(2);
  return file;
}

}  // namespace

void mark_panic(std::string_view text, std::source_location where) {
  startlog_mark(fmt::format("PANIC panicked at {}:{}:{}:\n{}", project_path(where.file_name()), where.line(),
                            where.column(), text));
}

void install_panic_hook() {
  use_signal_stack();
  previous_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_RESETHAND: a fault inside the handler itself ends the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const auto& s : fatal_signals) ::sigaction(s.number, &action, nullptr);
}

}  // namespace kl
