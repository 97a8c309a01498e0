// A program run to its end from a thread that may wait: both outputs kept up to the
// limit, the exit, and a runtime stopping meanwhile.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace {

using kl::platform::run_to_end_waiting;

TEST(ProcessRun, KeepsBothOutputsUpToTheLimitAndTheEnd) {
  kl::Runtime runtime(2, 2);
  struct Case {
    std::string script;
    std::size_t limit;
    std::string out, err;
    int code;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 100, "out", "err", 3},
      // Past the limit the rest is read and dropped: the program is never stalled on a pipe.
      {"head -c 300000 /dev/zero | tr '\\0' a; printf bbbb >&2", 2, "aa", "bb", 0},
      {"echo $0", 100, "/bin/sh\n", "", 0},
  };
  for (const auto& c : cases) {
    auto ran = run_to_end_waiting({"/bin/sh", {"-c", c.script}}, runtime.executor(), c.limit);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, c.out) << c.script;
    EXPECT_EQ(ran->err, c.err) << c.script;
    EXPECT_EQ(ran->end.code, c.code) << c.script;
  }
  auto missing = run_to_end_waiting({"no-such-program-here", {}}, runtime.executor(), 10);
  EXPECT_EQ(missing ? "" : missing.error(), "No such file or directory (os error 2)");
}

TEST(ProcessRun, ProgramsAreGivenTheirNameAsAskedFor) {
  kl::Runtime runtime(2, 2);
  auto ran = run_to_end_waiting({"sh", {"-c", "echo $0"}}, runtime.executor(), 100);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "sh\n");
}

TEST(ProcessRun, AStoppingRuntimeEndsTheWait) {
  kl::Runtime runtime(1, 1);
  kl::test::TempFolder t;
  std::promise<std::string> answer;
  ASSERT_TRUE(runtime.spawn_blocking([&] {
    auto ran = run_to_end_waiting({"/bin/sh", {"-c", "touch \"$0\"; exec sleep 600", (t / "started").string()}},
                                  runtime.executor(), 100);
    answer.set_value(ran ? "ended" : ran.error());
  }));
  // Stopped while the program runs and its outputs and exit are watched.
  for (int i = 0; i < 6000 && !std::filesystem::exists(t / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime.stop();  // joins the blocking pool: it must not wait for the sleeper
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get(), "the runtime stopped");
}

}  // namespace
