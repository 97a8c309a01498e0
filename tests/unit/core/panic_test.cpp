#include "core/panic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "core/startlog.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

// Each crash runs in a child process (support/child_process.hpp), KL_PANIC_CHILD naming
// what it does.
namespace {

volatile bool keep_going = true;

// Deep enough to run off the end of any thread's stack.
__attribute__((noinline)) int overflow(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = char(depth);
  if (!keep_going) return frame[0];
  return overflow(depth + 1) + frame[depth % sizeof frame];
}

// A real fault: a write to a page nobody may touch.
void fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

void run_child(const std::string& what) {
  kl::startlog_mark("run: begin");
  kl::install_panic_hook();
  kl::startlog_open(std::getenv("KL_PANIC_LOG"));
  if (what == "overflow on the main thread") overflow(0);
  if (what == "abort") std::abort();
  if (what == "fault while the log's lock is held") kl::startlog_while_locked_for_tests(fault);
  if (what == "uncaught exception") throw std::runtime_error("drawing 7 has no layers");
  kl::Runtime runtime(1, 1);
  if (what == "overflow on a runtime worker") (void)runtime.spawn([] { overflow(0); });
  if (what == "overflow on the blocking pool") (void)runtime.spawn_blocking([] { overflow(0); });
  wait_for_the_end();
}

const bool panic_child_ran = [] {
  if (const char* what = std::getenv("KL_PANIC_CHILD")) run_child(what);
  return false;
}();

kltest::ChildEnd run_crash(const std::string& what, const std::string& log, const std::string& output) {
  return kltest::wait_for_child(kltest::start_child(
      {"KL_PANIC_CHILD=" + what, "KL_PANIC_LOG=" + log,
       // The sanitizers' own alternate stacks and handlers stay out of the way: the hook
       // must bring what it needs.
       "ASAN_OPTIONS=use_sigaltstack=0:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=0"},
      output));
}

// The log with what changes from run to run written as "N" (milliseconds) and "0x?"
// (addresses), so whole texts can be compared.
std::string steady_form(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0 && i + 18 <= text.size() &&
        text.find_first_not_of("0123456789abcdef", i + 2) >= i + 18) {
      out += "0x?";
      i += 18;
    } else if (text[i] == '+' && (i == 0 || text[i - 1] == '\n')) {
      auto end = text.find(" ms [", i);
      if (end == std::string::npos) return out + text.substr(i);
      out += "+N";
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

TEST(PanicTest, EveryFatalErrorLeavesItsLineAndEndsTheProcess) {
  const std::string pc = "PANIC panicked at pc 0x?:\n";
  struct Case {
    const char* what;
    int signal;
    std::string line;  // the last line of the log, after its time
  };
  const Case cases[] = {
      {"overflow on the main thread", SIGSEGV, "[main] " + pc + "fatal signal SIGSEGV, fault address 0x?"},
      {"overflow on a runtime worker", SIGSEGV, "[async-worker] " + pc + "fatal signal SIGSEGV, fault address 0x?"},
      {"overflow on the blocking pool", SIGSEGV, "[worker] " + pc + "fatal signal SIGSEGV, fault address 0x?"},
      {"abort", SIGABRT, "[main] " + pc + "fatal signal SIGABRT"},
      {"fault while the log's lock is held", SIGSEGV, "[main] " + pc + "fatal signal SIGSEGV, fault address 0x?"},
      // One line, though std::terminate's report ends in abort().
      {"uncaught exception", SIGABRT, "[main] PANIC panicked at std::terminate:\ndrawing 7 has no layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kl::test::TempFolder dir;
    auto log = dir / "startup.log";
    auto ending = run_crash(c.what, log.string(), (dir / "output.txt").string());
    ASSERT_TRUE(ending.ended) << "the child hung instead of ending";
    EXPECT_EQ(ending.signal, c.signal) << kl::read_file_text(dir / "output.txt").value_or("");
    EXPECT_EQ(steady_form(kl::read_file_text(log).value_or("")),
              kl::startlog_header() + "\n+N ms [main] run: begin\n+N ms " + c.line + "\n");
  }
}

TEST(PanicTest, AFatalErrorTheShellFindsNamesWhereItWasFound) {
  kl::startlog_reset_for_tests();
  auto here = std::source_location::current();
  kl::mark_panic("Korvelin desktop shell failed to start", here);
  EXPECT_EQ(kl::startlog_last_stage(),
            "PANIC panicked at tests/unit/core/panic_test.cpp:" + std::to_string(here.line()) + ":" +
                std::to_string(here.column()) + ":\nKorvelin desktop shell failed to start");
  kl::startlog_reset_for_tests();
}

}  // namespace
