/*
 * Checks that files, links and app slugs handed over at a start reach the right window, once.
 * Items wait in w.shell.launch until the hub window "main" asks for them by command; that first
 * take marks the queue ready, and later items go to the hub as a script calling back into its
 * page. Each test builds its own ShellWorld, where minimal_states sets suite mode, and drains the
 * app before it looks at scripts or focus.
 */
#include "links/queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/shell_fixture.hpp"

namespace {

const std::string link = "klstudio://join/7KQ3M9ZA#" + std::string(22, 'k');

TEST(LaunchQueuesTest, FilesWaitUntilTheHubTakesThemThenGoToItsCallback) {
  kltest::ShellWorld w;
  w.minimal_states(false);
  (void)w.app.create_window({.label = "main"});
  auto a = w.dir.write("a.kld", "x").string();
  auto b = w.dir.write("b \"q\".kld", "x").string();
  // Nobody has asked yet, so the file waits: the first take returns it and the second finds
  // nothing.
  w.shell.launch->hand_over_files({a});
  EXPECT_EQ(w.call("kl_launch_files", "main").json(), kl::Json::array({a}));
  EXPECT_EQ(w.call("kl_launch_files", "main").json(), kl::Json::array());
  // The queue is ready now, so this goes to the callback, and "a" is delivered again although it
  // was taken before.
  w.shell.launch->hand_over_files({a, b});
  w.app.drain();
  ASSERT_EQ(w.app.fake("main")->scripts.size(), 1u);
  // The script tests that the callback exists before calling it. The paths are written as JSON,
  // which keeps the quotes in the second name from ending the string early.
  EXPECT_EQ(w.app.fake("main")->scripts[0],
            "window.__klDesktopOpen&&window.__klDesktopOpen([" + kl::Json(a).dump() + "," + kl::Json(b).dump() + "])");
  EXPECT_TRUE(kl::path_granted(*w.shell.grants, b));
}

// No "main" window is created, so there is no page to run a callback in; the file must be granted
// all the same.
TEST(LaunchQueuesTest, ReadyQueueWithoutHubStillGrants) {
  kltest::ShellWorld w;
  w.minimal_states(true);
  (void)w.call("kl_launch_files", "main");
  auto a = w.dir.write("a.kld", "x").string();
  w.shell.launch->hand_over_files({a});
  w.app.drain();
  EXPECT_TRUE(kl::path_granted(*w.shell.grants, a));
}

TEST(LaunchQueuesTest, LinksAndSlugsOnlyInSuiteModeAndOnlyForTheHub) {
  for (bool suite : {true, false}) {
    SCOPED_TRACE(suite);
    kltest::ShellWorld w;
    w.minimal_states(suite);
    // The link is given twice and must come out once.
    w.shell.launch->handle_launch_args({link, "--app=brenmoor", link}, "/");
    // A refused window must not empty the queue: the hub still gets the items in the calls that
    // follow.
    EXPECT_EQ(w.call("kl_links_launch", "app-halvoric-1").text(), "not_allowed: only the hub takes these");
    EXPECT_EQ(w.call("kl_launch_apps", "popup-1").text(), "not_allowed: only the hub takes these");
    EXPECT_EQ(w.call("kl_links_launch", "main").json(), suite ? kl::Json::array({link}) : kl::Json::array());
    EXPECT_EQ(w.call("kl_launch_apps", "main").json(), suite ? kl::Json::array({"brenmoor"}) : kl::Json::array());
  }
}

// Opening paths are kept per window label and handed out once; a window with none set gets an
// empty list, not an error.
TEST(LaunchQueuesTest, AppWindowsTakeTheirOpeningPathsOnce) {
  kltest::ShellWorld w;
  w.minimal_states(true);
  w.shell.suite->set_launch_paths("app-halvoric-1", {"/x/a.kld"});
  EXPECT_EQ(w.call("kl_launch_files", "app-halvoric-1").json(), kl::Json::array({"/x/a.kld"}));
  EXPECT_EQ(w.call("kl_launch_files", "app-halvoric-1").json(), kl::Json::array());
  EXPECT_EQ(w.call("kl_launch_files", "app-orrisel-2").json(), kl::Json::array());
}

TEST(LaunchQueuesTest, AnItemHandedOverDuringTheTakeIsNeverStranded) {
  // Many hand-overs race one take: every item must end either in the take's answer or in
  // a callback script, never left waiting in a queue that is already ready.
  for (int round = 0; round < 20; ++round) {
    kltest::ShellWorld w;
    w.minimal_states(true);
    (void)w.app.create_window({.label = "main"});
    // Holds the senders until all four are started, so that their hand-overs overlap the take.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // The items are 0 to 24, 100 to 124, 200 to 224 and 300 to 324: 100 different texts, so
        // none can vanish as a repeat.
        for (int i = 0; i < 25; ++i)
          w.shell.launch->hand_over_links(w.shell.launch->apps, {std::to_string(t * 100 + i)});
      });
    go = true;
    auto taken = w.call("kl_launch_apps", "main").json();
    for (auto& s : senders) s.join();
    w.app.drain();
    // Each item is a string of digits with two quotes around it, so half the quotes in a script is
    // its number of items.
    std::size_t delivered = taken.size();
    for (const auto& script : w.app.fake("main")->scripts)
      delivered += std::count(script.begin(), script.end(), '"') / 2;
    EXPECT_EQ(delivered + w.call("kl_launch_apps", "main").json().size(), 100u);
    EXPECT_EQ(w.call("kl_launch_apps", "main").json().size(), 0u);
  }
}

TEST(LaunchQueuesTest, SecondStartResolvesAgainstItsOwnFolderAndBringsTheHubForward) {
  kltest::ShellWorld w;
  w.minimal_states(true);
  (void)w.app.create_window({.label = "main"});
  auto file = w.dir.write("second/doc.kld", "x").string();
  // The hand-over runs on a thread of its own while this one keeps draining, so it can finish even
  // if it waits for work done here.
  std::thread second([&] {
    w.shell.launch->on_second_start({"/usr/bin/korvelin-studio", "doc.kld", link}, (w.dir / "second").string());
  });
  // The logged mark tells that the hand-over has got through; joining makes joinable() false,
  // which ends the loop.
  while (second.joinable()) {
    w.app.drain();
    if (kl::startlog_marks().size() > 0) {
      second.join();
    }
  }
  // Runs what was posted between the last drain and the join.
  w.app.drain();
  EXPECT_EQ(kl::startlog_marks().back().stage,
            "a second start was handed to this running copy; main window present: true");
  EXPECT_TRUE(w.app.fake("main")->unminimized);
  EXPECT_TRUE(w.app.fake("main")->is_focused);
  // "doc.kld" was resolved against the second start's folder, and the program's own path, the
  // first argument, is not among the files.
  EXPECT_EQ(w.call("kl_launch_files", "main").json(), kl::Json::array({file}));
  EXPECT_EQ(w.call("kl_links_launch", "main").json(), kl::Json::array({link}));
}

// No window exists here, so the mark must say false and the hub's list must stay empty.
TEST(LaunchQueuesTest, SecondStartWithoutArgumentsOnlyLogsAndFocuses) {
  kltest::ShellWorld w;
  w.minimal_states(true);
  std::thread second([&] { w.shell.launch->on_second_start({"/usr/bin/korvelin-studio"}, "/"); });
  while (kl::startlog_marks().empty()) w.app.drain();
  second.join();
  EXPECT_EQ(kl::startlog_marks().back().stage,
            "a second start was handed to this running copy; main window present: false");
  EXPECT_EQ(w.call("kl_launch_files", "main").json(), kl::Json::array());
}

}  // namespace
