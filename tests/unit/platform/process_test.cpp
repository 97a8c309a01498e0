// The one process runner, with real children: what the program sees of the shell, how
// it ends, and that every child is reaped.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "platform/reaper/reaper.hpp"
#include "support/child_process.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using kl::platform::Process;
using kl::platform::ProcessEnd;
using kl::platform::ProcessLaunch;
using kl::test::ScopedEnv;
using kl::test::TempFolder;

struct Ran {
  std::string start_error;
  std::string out, err;
  ProcessEnd end;
  pid_t pid = 0;
};

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& stream) {
  std::string text;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    text.append(buf, n);
    if (ec) co_return text;
  }
}

// How long a test waits for a program that ends by itself within a second or so.
constexpr std::chrono::seconds run_deadline{30};

// Runs the program to its end on the runtime, its two streams read at once. One whose end
// has not come by the deadline fails the test and is dropped with the runtime (its tree
// then ends as a dropped process's does), rather than holding the test.
Ran run(const ProcessLaunch& launch) {
  // Made before the runtime: it outlives what the runtime's threads may still be doing.
  std::promise<Ran> done;
  kl::Runtime runtime(2, 2);
  auto strand = asio::make_strand(runtime.executor());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        Ran ran;
        auto p = Process::start(launch, strand);
        if (!p) {
          ran.start_error = p.error();
          done.set_value(ran);
          co_return;
        }
        ran.pid = (*p)->pid();
        std::tie(ran.out, ran.err) = co_await (read_all((*p)->out()) && read_all((*p)->err()));
        ran.end = co_await (*p)->wait();
        done.set_value(ran);
      },
      asio::detached);
  auto f = done.get_future();
  if (f.wait_for(run_deadline) != std::future_status::ready) {
    Ran unended;
    unended.start_error = "no end within " + std::to_string(run_deadline.count()) + " s";
    ADD_FAILURE() << launch.program << ": " << unended.start_error;
    return unended;
  }
  return f.get();
}

ProcessLaunch sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

// Gone from the process table: reaped (a zombie would still be listed).
bool gone(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto ran = run({"/bin/printf", {"[%s]\n", "a b", "\"quoted\"", "$(id)", ";", "*", ""}});
  EXPECT_EQ(ran.start_error, "");
  EXPECT_EQ(ran.out, "[a b]\n[\"quoted\"]\n[$(id)]\n[;]\n[*]\n[]\n");
  EXPECT_EQ(ran.end.code, 0);
}

TEST(Process, ExitCodesAndSignalsAsTheyEnded) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -SEGV $$", std::nullopt, SIGSEGV},  // a crash
  };
  for (const auto& c : cases) {
    auto ran = run(sh(c.script));
    EXPECT_EQ(ran.end.code, c.code) << c.script;
    EXPECT_EQ(ran.end.signal, c.signal) << c.script;
    EXPECT_TRUE(gone(ran.pid)) << c.script << ": not reaped";
  }
}

TEST(Process, BothStreamsAreReadApart) {
  auto ran = run(sh("echo to-out; echo to-err >&2"));
  EXPECT_EQ(ran.out, "to-out\n");
  EXPECT_EQ(ran.err, "to-err\n");
}

TEST(Process, SeesEmptyInputItsFolderOwnGroupAndOnlyTheStandardDescriptors) {
  TempFolder dir;
  // A descriptor of the shell that a library opened without close-on-exec.
  int leaked = ::open(dir.str().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto ran = run({"/usr/bin/python3",
                  {"-I", "-S", "-c",
                   "import os, sys\n"
                   "def is_open(f):\n"
                   "    try:\n"
                   "        os.fstat(f)\n"
                   "        return True\n"
                   "    except OSError:\n"
                   "        return False\n"
                   "print([f for f in range(1024) if is_open(f)])\n"
                   "print(os.getcwd())\n"
                   "print(repr(sys.stdin.read()))\n"
                   "print(os.getpgrp() == os.getpid())\n"},
                  {},
                  dir.str()});
  ::close(leaked);
  EXPECT_EQ(ran.out, "[0, 1, 2]\n" + dir.str() + "\n''\nTrue\n") << ran.err;
}

TEST(Process, SignalsStartAtTheirDefaultsWhateverTheShellSet) {
  // The shell's own dispositions and mask must not reach the program; the runtime's
  // threads, made below, inherit the mask.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto ran = run({"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(ran.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << ran.out;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its own two real-time signals (32 and 33, which no
  // program uses) ignored; the standard signals are all at their defaults.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u);
}

TEST(Process, EnvironmentAdditionsSetOrReplace) {
  ScopedEnv kept("KL_PROCESS_KEPT", "shell");
  ScopedEnv replaced("KL_PROCESS_REPLACED", "old");
  auto ran =
      run({"/bin/sh",
           {"-c", "echo $KL_PROCESS_KEPT $KL_PROCESS_REPLACED $KL_PROCESS_NEW; env | grep -c ^KL_PROCESS_REPLACED="},
           {{"KL_PROCESS_REPLACED", "new"}, {"KL_PROCESS_NEW", "a b"}}});
  EXPECT_EQ(ran.out, "shell new a b\n1\n");
}

TEST(Process, BareNamesAreFoundInTheAbsoluteFoldersOfPathOnly) {
  TempFolder dir;
  for (const char* folder : {"one", "two", "rel"}) std::filesystem::create_directories(dir / folder);
  auto tool = [&](const char* at, std::filesystem::perms perms) {
    auto p = dir.write(at, "#!/bin/sh\n");
    std::filesystem::permissions(p, perms);
  };
  const auto exec = std::filesystem::perms::owner_all;
  tool("two/tool", exec);
  tool("one/plain", std::filesystem::perms::owner_read);  // not executable
  tool("two/plain", exec);
  tool("rel/only-relative", exec);
  std::filesystem::create_directories(dir / "one/folder");
  ::chdir(dir.str().c_str());
  ScopedEnv path("PATH", "rel::" + (dir / "one").string() + ":" + (dir / "two").string() + "/");
  struct Case {
    std::string name;
    std::optional<std::string> found;
  } cases[] = {
      {"tool", (dir / "two/tool").string()},
      {"plain", (dir / "two/plain").string()},  // the one in "one" cannot run
      {"only-relative", std::nullopt},          // relative entries are not searched
      {"folder", std::nullopt},
      {"two/tool", std::nullopt},  // not a bare name
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::platform::find_in_path(c.name), c.found) << c.name;
  ::chdir("/");
}

TEST(Process, AProgramThatCannotStartGivesTheSystemsText) {
  TempFolder dir;
  auto ran = run({(dir / "missing").string()});
  EXPECT_EQ(ran.start_error, "No such file or directory (os error 2)");
  ScopedEnv path("PATH", dir.str());
  EXPECT_EQ(run({"no-such-program-anywhere"}).start_error, "No such file or directory (os error 2)");
  auto not_a_program = dir.write("data.txt", "text");
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_read);
  EXPECT_EQ(run({not_a_program.string()}).start_error, "Permission denied (os error 13)");
}

// Signals the group of a program that started a child of its own, and checks both end.
TEST(Process, SignallingTheGroupReachesWhatTheProgramStarted) {
  kl::Runtime runtime(2, 2);
  auto strand = asio::make_strand(runtime.executor());
  std::promise<std::pair<ProcessEnd, pid_t>> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto p = Process::start(sh("sleep 600 & echo $!; wait"), strand);
        char buf[64];
        boost::system::error_code ec;
        std::size_t n =
            co_await (*p)->out().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        pid_t grandchild = pid_t(std::stol(std::string(buf, n)));
        (*p)->signal_group(SIGTERM);
        auto end = co_await (*p)->wait();
        done.set_value({end, grandchild});
      },
      asio::detached);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto [end, grandchild] = f.get();
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_TRUE(kltest::stopped_running(grandchild));
}

// The program reaches its parent, the reaper, with one line of shell. Whatever it does to
// it, the program's own end is still the one reported, and nothing it started outlives it.
TEST(Process, AProgramThatSignalsItsReaperCannotOutliveOrWedgeItsEnd) {
  struct Case {
    const char* why;
    std::string script;
    ProcessEnd end;
  } cases[] = {
      {"kills it", "kill -9 $PPID; exec sleep 600", {std::nullopt, SIGKILL}},
      {"kills its group", "kill -9 -$(cut -d' ' -f5 /proc/$PPID/stat); exec sleep 600", {std::nullopt, SIGKILL}},
      {"stops it, then ends", "kill -STOP $PPID; sleep 0.3; exit 5", {5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ran = run(sh("setsid sleep 600 & echo $!; " + c.script));
    ASSERT_EQ(ran.start_error, "");
    EXPECT_EQ(ran.end.code, c.end.code);
    EXPECT_EQ(ran.end.signal, c.end.signal);
    EXPECT_TRUE(kltest::stopped_running(pid_t(std::stol(ran.out))));
  }
}

// A reaper wedged from outside the program (here the test stops the one the shell
// started) cannot hold the shell's wait: past the bound it is killed, and the tree still
// ends, the dropped process's as well as the one whose end is waited for.
TEST(Process, AReaperThatDoesNotEndIsKilledPastTheBound) {
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "waited for");
    kl::Runtime runtime(2, 2);
    auto strand = asio::make_strand(runtime.executor());
    std::promise<std::pair<pid_t, pid_t>> done;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto p = Process::start(sh("setsid sleep 600 & echo $!; exec sleep 600"), strand);
          char buf[64];
          boost::system::error_code ec;
          std::size_t n =
              co_await (*p)->out().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          pid_t keeper = (*p)->pid(), escaped = pid_t(std::stol(std::string(buf, n)));
          ::kill(keeper, SIGSTOP);
          if (!dropped) {
            co_await (*p)->end_tree_within(std::chrono::milliseconds(300));
            EXPECT_EQ((*p)->reap().signal, SIGKILL);
          }
          done.set_value({keeper, escaped});
        },
        asio::detached);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [keeper, escaped] = f.get();
    EXPECT_TRUE(gone(keeper));
    EXPECT_TRUE(kltest::stopped_running(escaped));
  }
}

// The keeper's own bound, with the keeper running and nothing from the shell but the end of
// its writing (no kill of its own): a reaper that takes no part any more is killed once the
// keeper's grace has passed after the shell asked, and the tree still ends. One is held in a
// tracer's stop, which no SIGCONT ends and its keeper cannot see; another is stopped again and
// again by its own program, as fast as the keeper continues it.
TEST(Process, TheKeeperKillsAReaperThatDoesNotEndOnceItsGraceHasPassed) {
  const auto grace = std::chrono::milliseconds(kl::platform::reaper::keeper_grace_ms);
  const auto margin = std::chrono::milliseconds(500);
  struct Case {
    const char* why;
    bool traced;
    std::string rest;  // the program, once it has written its ids
  } cases[] = {
      {"held by a tracer", true, "exec sleep 600"},
      {"stopped again and again by its program", false, "while kill -STOP $PPID; do :; done; exec sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto ids = (dir / "ids").string();
    std::promise<std::pair<ProcessEnd, std::chrono::steady_clock::time_point>> ended;
    kl::Runtime runtime(2, 2);
    auto strand = asio::make_strand(runtime.executor());
    auto started = Process::start(
        sh("setsid sleep 600 & echo $! $PPID > '" + ids + ".tmp' && mv '" + ids + ".tmp' '" + ids + "'; " + c.rest),
        strand);
    ASSERT_TRUE(started) << started.error();
    auto p = std::move(*started);
    pid_t escaped = 0, reaper = 0;
    ASSERT_TRUE(
        kltest::eventually([&] { return bool(std::ifstream(ids) >> escaped >> reaper); }, std::chrono::seconds(20)));
    int status = 0;
    if (c.traced) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, reaper, nullptr, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, reaper, nullptr, nullptr), 0) << std::strerror(errno);
      ASSERT_TRUE(kltest::eventually([&] { return ::waitpid(reaper, &status, __WALL | WNOHANG) == reaper; },
                                     std::chrono::seconds(20)));
      ASSERT_TRUE(WIFSTOPPED(status));
    }
    const auto asked = std::chrono::steady_clock::now();
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto end = co_await p->wait();
          ended.set_value({end, std::chrono::steady_clock::now()});
        },
        asio::detached);
    p->end_tree();
    if (c.traced) {
      // The tracer collects the killed reaper first; only then does its keeper see it end.
      bool killed = false;
      while (!killed && std::chrono::steady_clock::now() < asked + grace + margin) {
        killed = ::waitpid(reaper, &status, __WALL | WNOHANG) == reaper && WIFSIGNALED(status);
        if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto killed_after = std::chrono::steady_clock::now() - asked;
      EXPECT_TRUE(killed) << "the reaper still ran " << (grace + margin).count() << " ms after the shell asked";
      if (killed) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_GE(killed_after, grace) << "killed before its grace";
      } else {
        // Ended here instead, so that the rest of the tree ends too.
        ::kill(reaper, SIGKILL);
        ::waitpid(reaper, &status, __WALL);
      }
    }
    auto f = ended.get_future();
    const bool keeper_ended = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The wait under way holds `p`.
    if (!keeper_ended) runtime.stop();
    ASSERT_TRUE(keeper_ended) << "the keeper never ended";
    auto [end, at] = f.get();
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_LT(at - asked, grace + margin)
        << "the tree ended " << std::chrono::duration_cast<std::chrono::milliseconds>(at - asked).count()
        << " ms after the shell asked";
    EXPECT_TRUE(kltest::stopped_running(escaped));
  }
}

TEST(Process, ADroppedProcessIsKilledAndReaped) {
  kl::Runtime runtime(2, 2);
  auto strand = asio::make_strand(runtime.executor());
  std::promise<pid_t> started;
  asio::post(strand, [&] {
    auto p = Process::start(sh("sleep 600"), strand);
    started.set_value((*p)->pid());
  });  // dropped here, still running
  pid_t pid = started.get_future().get();
  EXPECT_TRUE(gone(pid));
}

TEST(Process, ADetachedStartIsStillReaped) {
  kl::Runtime runtime(2, 2);
  auto pid = kl::platform::start_detached(sh("echo ignored; exit 4"), runtime.executor());
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(gone(*pid));
}

}  // namespace
