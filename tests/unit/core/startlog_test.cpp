/*
 * Exercises the log of one program start, from single marks to the file, the watchdog and the time
 * summary. Marks made before startlog_open wait in memory and are written after the header; later
 * ones go straight to the file. The log's state is shared by the whole process, so the fixture
 * resets it around each test. A watchdog on its own thread adds a line when setup or the page
 * takes too long, and that line quotes the last stage marked, which makes the order of marks and
 * waits in these tests significant.
 */
#include "core/startlog.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "core/startlog_commands.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"

namespace {

// A file that can't be read gives no lines, the same as an empty one. The line feed at the end of
// the file adds no empty last line, so the sizes compared below are counts of written lines.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(kl::read_file_text(p).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class StartLogTest : public ::testing::Test {
 protected:
  // Reset on both sides: marks left by earlier code in this process would shift the counts here,
  // and marks left by this test would do so for the next one.
  void SetUp() override { kl::startlog_reset_for_tests(); }
  void TearDown() override { kl::startlog_reset_for_tests(); }
  kl::test::TempFolder dir;
};

TEST_F(StartLogTest, LineFormat) {
  // The time is padded to six places, so 12 gets four spaces before it. A seven-digit time widens
  // the column instead of being cut.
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
  // Joining before the log is opened fixes the order of the two waiting lines, and with it the
  // indexes checked below.
  std::thread([] { kl::startlog_mark("from a thread"); }).join();
  kl::startlog_open(path.string());
  kl::startlog_mark("setup: begin");

  // Only one earlier log is kept: "old start" takes the place of "older start", which is gone.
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
  // Five marks more than the list keeps. The list holds steps 0 to 399, while the last stage is
  // tracked apart from it and reaches step 404; the file has the header and all 405 steps, 406
  // lines.
  for (int i = 0; i < 405; ++i) kl::startlog_mark("step " + std::to_string(i));
  auto marks = kl::startlog_marks();
  ASSERT_EQ(marks.size(), 400u);
  EXPECT_EQ(marks.back().stage, "step 399");
  EXPECT_EQ(kl::startlog_last_stage(), "step 404");
  EXPECT_EQ(lines_of(dir / "startup.log").size(), 406u);
}

TEST_F(StartLogTest, PendingLinesAreBoundedWithoutADataFolder) {
  // With no file open, lines past the limit are only counted. Opening the log turns that count, 50
  // here, into a single note after the lines that were kept.
  for (std::size_t i = 0; i < kl::startlog_pending_limit + 50; ++i) kl::startlog_mark("m");
  kl::startlog_open((dir / "startup.log").string());
  auto lines = lines_of(dir / "startup.log");
  EXPECT_EQ(lines.size(), kl::startlog_pending_limit + 2);  // header, kept lines, one note
  EXPECT_EQ(lines.back(), "(50 earlier lines were not kept while no data folder was known)");
}

// The end of this text is the stage the watchdog test marks just after opening the log; the two
// must match exactly.
constexpr const char* setup_line =
    "WATCHDOG 20 s after setup began and the main window is not built yet; last stage before this line: "
    "setup: begin (the app-data folder is known)";
// Ends with the stage marked just before window_built() is called, and must change together with
// it.
constexpr const char* page_line =
    "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage before this "
    "line: setup: main window built, waiting for its page";

// The stages of the log file's lines, with the label of the thread that wrote each.
std::vector<std::string> labelled_stages(const std::filesystem::path& p) {
  // The offset of 4 skips " ms " and keeps the bracket: "+    12 ms [main] run: begin" becomes
  // "[main] run: begin". The header has no such part and is left out.
  std::vector<std::string> out;
  for (const auto& line : lines_of(p))
    if (auto at = line.find(" ms ["); at != std::string::npos) out.push_back(line.substr(at + 4));
  return out;
}

// A fatal assertion leaves only this function, so after a time-out the caller carries on and its
// own comparison fails as well.
void wait_for_last_stage(const std::string& stage) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kl::startlog_last_stage() != stage) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "the watchdog wrote no line: " << stage;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(StartLogTest, WatchdogWatchesSetupAndThenThePageOnItsOwnLabelledThread) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool setup_in_time;  // the hub window is built before the setup look
    bool page_loaded;    // the hub page finished before the page look
    std::vector<std::string> expected;
  };
  const std::string watchdog = "[startlog-watchdog] ";
  const Case cases[] = {
      {"a normal start", true, true, {}},
      {"the page hangs", true, false, {watchdog + page_line}},
      {"setup hangs, then the page", false, false, {watchdog + setup_line, watchdog + page_line}},
      {"setup hangs, then the page loads", false, true, {watchdog + setup_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kl::startlog_reset_for_tests();
    auto path = dir / (std::string(c.name) + ".log");
    kl::startlog_open(path.string());
    kl::startlog_mark("setup: begin (the app-data folder is known)");
    {
      // The first limit is for setup, the second for the page. An hour can't run out during the
      // test, while zero makes the look due at once, so no case depends on timing.
      kl::StartWatchdog watch({c.setup_in_time ? hours(1) : milliseconds(0), milliseconds(0)});
      // The setup line must be written before the next mark, because it quotes the last stage and
      // would otherwise name the wrong one.
      if (!c.setup_in_time) wait_for_last_stage(std::string(setup_line));
      kl::startlog_mark("setup: main window built, waiting for its page");
      // Set before window_built(), since the page limit of zero lets the watchdog read the flag
      // immediately afterwards.
      kl::main_page_loaded = c.page_loaded;
      watch.window_built();
      // The file may be read only when both looks are over; a line still on its way would be
      // missed.
      watch.wait_until_done();
    }
    std::vector<std::string> watchdog_lines;
    for (const auto& s : labelled_stages(path))
      if (s.find("WATCHDOG") != std::string::npos) watchdog_lines.push_back(s);
    EXPECT_EQ(watchdog_lines, c.expected);
  }
}

TEST_F(StartLogTest, WatchdogStopsWhenItsOwnerGoesEvenInTheMiddleOfSetup) {
  // Real limits: without the stop, leaving this scope would wait 20 s and then forever
  // for a window that never comes.
  { kl::StartWatchdog watch; }
  {
    kl::StartWatchdog watch;
    // This time the owner goes while the watchdog is waiting for the page instead of for the
    // window.
    watch.window_built();
  }
  // Stopping early is not a time-out, so neither watchdog may leave a mark.
  EXPECT_TRUE(kl::startlog_marks().empty());
}

TEST_F(StartLogTest, ThreadLabelsLongerThanTheSystemAllows) {
  std::string seen;
  // The join makes it safe to read the variable the thread has written, here and in the threads
  // below.
  std::thread([&] {
    kl::set_thread_label("startlog-watchdog");  // 17 characters; Linux keeps 15
    seen = kl::thread_label();
  }).join();
  // The full label comes back, so it can't have been read from the system's shorter thread name.
  EXPECT_EQ(seen, "startlog-watchdog");
  std::thread([&] {
    // Exactly 15 characters, the longest name Linux accepts, set without going through
    // set_thread_label.
    pthread_setname_np(pthread_self(), "named-by-system");
    seen = kl::thread_label();
  }).join();
  EXPECT_EQ(seen, "named-by-system");
  // On Linux a new thread inherits the name of its creator. That inherited name must not appear as
  // a label; an unnamed thread is a "worker".
  std::thread([&] { seen = kl::thread_label(); }).join();
  EXPECT_EQ(seen, "worker");
  EXPECT_EQ(kl::thread_label(), "main");
}

TEST_F(StartLogTest, PageStagesOncePerWindowEvenWhenMarksAreFull) {
  kltest::ShellWorld w;
  auto mark = [&w](const std::string& window, const std::string& stage) {
    return w.call("kl_startlog_mark", window, {{"stage", stage}}).text();
  };
  EXPECT_EQ(mark("main", "app module running"), "true");
  EXPECT_EQ(mark("main", "app module running"), "false");
  // The same stage counts again for another window, so the once-only rule covers the pair of
  // window and stage.
  EXPECT_EQ(mark("app-halvoric-1", "app module running"), "true");
  // A new label that differs only in its capital letter, so the refusal is due to the label's form
  // and not to a repeat.
  EXPECT_EQ(mark("app-Halvoric-1", "app module running"), "false");
  EXPECT_EQ(mark("app-" + std::string(37, 'a'), "first drawing paint"), "false");  // 41 characters
  EXPECT_EQ(mark("app-" + std::string(36, 'a'), "first drawing paint"), "true");   // 40 characters
  EXPECT_EQ(mark("popup-3", "app module running"), "false");
  EXPECT_EQ(mark("account", "first drawing paint"), "false");
  // The window is accepted but the stage is not one of the known texts, so a page can't put words
  // of its own into the log.
  EXPECT_EQ(mark("main", "something else"), "false");
  // Fills the list beyond its 400 marks. The paint stage below is then no longer kept there, yet
  // its repeat must still be refused, so the list can't be what detects repeats.
  for (int i = 0; i < 420; ++i) kl::startlog_mark("filler");
  EXPECT_EQ(mark("main", "first drawing paint"), "true");
  EXPECT_EQ(mark("main", "first drawing paint"), "false");
}

TEST_F(StartLogTest, SummaryTakesTheFirstMatchOfEachStageAndJudgesTheBudgets) {
  struct Case {
    const char* name;
    std::vector<kl::StartMark> marks;
    const char* expected;
  };
  // The total is the first paint, else the module's time, else the page load, and null without any
  // of them. It decides usableWithinBudget, while the window's own time decides
  // windowWithinBudget. A paint or module stage counts from whichever window comes first:
  // app-halvoric-1 at 3001 wins over main at 3003. A budget with no time to judge is null, not
  // false.
  const Case cases[] = {
      {"no marks",
       {},
       R"({"windowBuiltMs":null,"firstRequestMs":null,"pageLoadedMs":null,"moduleRunningMs":null,)"
       R"("firstPaintMs":null,"totalMs":null,"windowWithinBudget":null,"usableWithinBudget":null,)"
       R"("budgetWindowMs":1000,"budgetUsableMs":3000})"},
      {"every stage twice: the first of each counts, and the limits themselves are within budget",
       {{1000, "setup: main window built, waiting for its page"},
        {1100, "first page request served"},
        {1200, "main page finished loading"},
        {1300, "main page finished loading"},  // a reload
        {1400, "app module running (main)"},
        {2000, "first drawing paint (main)"},
        {2500, "first page request served"},
        {2600, "app module running (app-halvoric-1)"},
        {3000, "first drawing paint (app-halvoric-1)"},
        {3100, "setup: main window built, waiting for its page"}},
       R"({"windowBuiltMs":1000,"firstRequestMs":1100,"pageLoadedMs":1200,"moduleRunningMs":1400,)"
       R"("firstPaintMs":2000,"totalMs":2000,"windowWithinBudget":true,"usableWithinBudget":true,)"
       R"("budgetWindowMs":1000,"budgetUsableMs":3000})"},
      {"one past each limit is over budget; a later, quicker-looking match changes nothing",
       {{1001, "setup: main window built, waiting for its page"},
        {2900, "main page finished loading"},
        {3001, "first drawing paint (app-halvoric-1)"},
        {3002, "setup: main window built (again)"},
        {3003, "first drawing paint (main)"}},
       R"({"windowBuiltMs":1001,"firstRequestMs":null,"pageLoadedMs":2900,"moduleRunningMs":null,)"
       R"("firstPaintMs":3001,"totalMs":3001,"windowWithinBudget":false,"usableWithinBudget":false,)"
       R"("budgetWindowMs":1000,"budgetUsableMs":3000})"},
      {"without a paint the total is the module's time",
       {{400, "setup: main window built, waiting for its page"},
        {3500, "main page finished loading"},
        {4000, "app module running (main)"},
        {4100, "app module running (app-orrisel-2)"}},
       R"({"windowBuiltMs":400,"firstRequestMs":null,"pageLoadedMs":3500,"moduleRunningMs":4000,)"
       R"("firstPaintMs":null,"totalMs":4000,"windowWithinBudget":true,"usableWithinBudget":false,)"
       R"("budgetWindowMs":1000,"budgetUsableMs":3000})"},
      {"without a page stage the total is the page load's time",
       {{700, "main page finished loading"}, {900, "main page finished loading"}},
       R"({"windowBuiltMs":null,"firstRequestMs":null,"pageLoadedMs":700,"moduleRunningMs":null,)"
       R"("firstPaintMs":null,"totalMs":700,"windowWithinBudget":null,"usableWithinBudget":true,)"
       R"("budgetWindowMs":1000,"budgetUsableMs":3000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kl::startlog_summary_json(c.marks), c.expected);
  }
  // The command's summary is the one of the kept marks.
  kl::startlog_mark("main page finished loading");
  auto kept = kl::startlog_marks();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kl::startlog_summary_json(), kl::startlog_summary_json(kept));
  // The real time of the mark varies from run to run, so it is compared with the kept mark and not
  // with a fixed number.
  EXPECT_EQ(nlohmann::json::parse(kl::startlog_summary_json())["pageLoadedMs"], kept[0].ms);
}

TEST_F(StartLogTest, TextIsCutToItsLast64KiBAtACharacterBoundary) {
  kl::startlog_open((dir / "startup.log").string());
  // The argument true asks for the previous log. None exists yet, and that gives empty text rather
  // than an error.
  EXPECT_EQ(kl::startlog_text(true), "");
  // 70,000 bytes in which a two-byte letter straddles the cut.
  std::string text(70000 - 65536 - 1, 'a');
  text += "\xC3\xA9";
  text += std::string(65535, 'b');
  dir.write("startup.log", text);
  auto cut = kl::startlog_text(false);
  // The text is 4463 + 2 + 65535 = 70000 bytes. Its last 65536 begin with the letter's second
  // byte, which can't stand alone, so it is dropped and 65535 remain.
  EXPECT_EQ(cut.size(), 65535u);
  EXPECT_EQ(cut, std::string(65535, 'b'));
  dir.write("startup.previous.log", "prev\xff");
  // The byte 0xFF never occurs in UTF-8, and one such byte empties the whole answer, including the
  // readable "prev".
  EXPECT_EQ(kl::startlog_text(true), "");  // not UTF-8
  // A log larger than any settings file still gives its end.
  dir.write("startup.log", std::string(9 << 20, 'a') + "\xC3\xA9" + std::string(65535, 'c'));
  // The cut again falls inside the two-byte letter, this time behind 9 MiB of text, so the size of
  // the file must not change the result.
  EXPECT_EQ(kl::startlog_text(false), std::string(65535, 'c'));
}

}  // namespace
