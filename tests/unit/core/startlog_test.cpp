#include "core/startlog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "core/startlog_commands.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(kl::read_file_text(p).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class StartLogTest : public ::testing::Test {
 protected:
  void SetUp() override { kl::startlog_reset_for_tests(); }
  void TearDown() override { kl::startlog_reset_for_tests(); }
  kl::test::TempFolder dir;
};

TEST_F(StartLogTest, LineFormat) {
  EXPECT_EQ(kl::startlog_line(12, "main", "run: begin"), "+    12 ms [main] run: begin");
  EXPECT_EQ(kl::startlog_line(1234567, "worker", "x"), "+1234567 ms [worker] x");
  EXPECT_EQ(kl::startlog_header(),
            "Korvelin Studio start-up log. This file lists the steps of one start; it has no file names, "
            "passwords or account data. Version 0.11.0 on linux x86_64.");
}

TEST_F(StartLogTest, PendingLinesFollowTheHeaderAndThePreviousLogMovesAside) {
  auto path = dir / "data/startup.log";
  dir.write("data/startup.log", "old start\n");
  dir.write("data/startup.previous.log", "older start\n");
  kl::startlog_mark("run: begin");
  std::thread([] { kl::startlog_mark("from a thread"); }).join();
  kl::startlog_open(path.string());
  kl::startlog_mark("setup: begin");

  EXPECT_EQ(kl::read_file_text(dir / "data/startup.previous.log"), "old start\n");
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kl::startlog_header());
  EXPECT_NE(lines[1].find(" ms [main] run: begin"), std::string::npos);
  EXPECT_NE(lines[2].find(" ms [worker] from a thread"), std::string::npos);
  EXPECT_NE(lines[3].find("] setup: begin"), std::string::npos);
}

TEST_F(StartLogTest, KeepsTheFirst400MarksButWritesAll) {
  kl::startlog_open((dir / "startup.log").string());
  for (int i = 0; i < 405; ++i) kl::startlog_mark("step " + std::to_string(i));
  auto marks = kl::startlog_marks();
  ASSERT_EQ(marks.size(), 400u);
  EXPECT_EQ(marks.back().stage, "step 399");
  EXPECT_EQ(kl::startlog_last_stage(), "step 404");
  EXPECT_EQ(lines_of(dir / "startup.log").size(), 406u);
}

TEST_F(StartLogTest, PendingLinesAreBoundedWithoutADataFolder) {
  for (std::size_t i = 0; i < kl::startlog_pending_limit + 50; ++i) kl::startlog_mark("m");
  kl::startlog_open((dir / "startup.log").string());
  auto lines = lines_of(dir / "startup.log");
  EXPECT_EQ(lines.size(), kl::startlog_pending_limit + 2);  // header, kept lines, one note
  EXPECT_EQ(lines.back(), "(50 earlier lines were not kept while no data folder was known)");
}

TEST_F(StartLogTest, WatchdogLooksOnceAfterTwentySeconds) {
  struct Case {
    bool loaded_before_look;
    bool expect_line;
  };
  for (auto c : {Case{true, false}, Case{false, true}}) {
    kl::startlog_reset_for_tests();
    kl::startlog_mark("setup: main window built, waiting for its page");
    std::chrono::milliseconds slept{0};
    kl::startlog_watchdog([&](std::chrono::milliseconds d) {
      slept += d;
      if (c.loaded_before_look) kl::main_page_loaded = true;  // page finished at 19 s
    });
    EXPECT_EQ(slept, std::chrono::seconds(20));
    auto marks = kl::startlog_marks();
    bool has = marks.back().stage.starts_with("WATCHDOG 20 s after the window was built");
    EXPECT_EQ(has, c.expect_line);
    if (has) {
      EXPECT_EQ(marks.back().stage,
                "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage "
                "before this line: setup: main window built, waiting for its page");
    }
  }
}

TEST_F(StartLogTest, PageStagesOncePerWindowEvenWhenMarksAreFull) {
  kltest::ShellWorld w;
  auto mark = [&w](const std::string& window, const std::string& stage) {
    return w.call("kl_startlog_mark", window, {{"stage", stage}}).text();
  };
  EXPECT_EQ(mark("main", "app module running"), "true");
  EXPECT_EQ(mark("main", "app module running"), "false");
  EXPECT_EQ(mark("app-halvoric-1", "app module running"), "true");
  EXPECT_EQ(mark("app-Halvoric-1", "app module running"), "false");
  EXPECT_EQ(mark("app-" + std::string(37, 'a'), "first drawing paint"), "false");  // 41 characters
  EXPECT_EQ(mark("app-" + std::string(36, 'a'), "first drawing paint"), "true");   // 40 characters
  EXPECT_EQ(mark("popup-3", "app module running"), "false");
  EXPECT_EQ(mark("account", "first drawing paint"), "false");
  EXPECT_EQ(mark("main", "something else"), "false");
  for (int i = 0; i < 420; ++i) kl::startlog_mark("filler");
  EXPECT_EQ(mark("main", "first drawing paint"), "true");
  EXPECT_EQ(mark("main", "first drawing paint"), "false");
}

TEST_F(StartLogTest, SummaryTakesFirstMatchesAndBudgets) {
  EXPECT_EQ(kl::startlog_summary_json(),
            R"({"windowBuiltMs":null,"firstRequestMs":null,"pageLoadedMs":null,"moduleRunningMs":null,)"
            R"("firstPaintMs":null,"totalMs":null,"windowWithinBudget":null,"usableWithinBudget":null,)"
            R"("budgetWindowMs":1000,"budgetUsableMs":3000})");
  kl::startlog_mark("setup: main window built, waiting for its page");
  kl::startlog_mark("main page finished loading (main)");
  kl::startlog_mark("app module running (main)");
  auto s = nlohmann::json::parse(kl::startlog_summary_json());
  EXPECT_TRUE(s["firstPaintMs"].is_null());
  EXPECT_EQ(s["totalMs"], s["moduleRunningMs"]);
  EXPECT_EQ(s["windowWithinBudget"], true);
  EXPECT_EQ(s["usableWithinBudget"], true);
}

TEST_F(StartLogTest, TextIsCutToItsLast64KiBAtACharacterBoundary) {
  kl::startlog_open((dir / "startup.log").string());
  EXPECT_EQ(kl::startlog_text(true), "");
  // 70,000 bytes in which a two-byte letter straddles the cut.
  std::string text(70000 - 65536 - 1, 'a');
  text += "\xC3\xA9";
  text += std::string(65535, 'b');
  dir.write("startup.log", text);
  auto cut = kl::startlog_text(false);
  EXPECT_EQ(cut.size(), 65535u);
  EXPECT_EQ(cut, std::string(65535, 'b'));
  dir.write("startup.previous.log", "prev\xff");
  EXPECT_EQ(kl::startlog_text(true), "");  // not UTF-8
}

}  // namespace
