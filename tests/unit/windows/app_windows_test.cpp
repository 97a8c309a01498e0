/*
 * Drives the suite's window commands through a fake shell: opening app windows from the hub,
 * listing and focusing them, handing over dropped files and cleaning up at destroy. SuiteWorld
 * sends the open command through the dispatcher and drains the event loop on the test's own thread
 * until the answer is in. Results are read off the fake windows: their creation options, titles
 * and the scripts run in them, which is also how the hub hears of other windows. Grants, saved
 * places and launch queues belong to one shell, so a test that needs them builds its own world.
 */
#include "windows/app_windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup.hpp"
#include "base/url.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::Json;

// The exact text the hub should receive for a window event; `type` is also "focus" or "closed".
// The && guard makes the script do nothing in a page that has not defined the function.
std::string opened_script(const std::string& type, const std::string& id) {
  return "window.__klDesktopWindows&&window.__klDesktopWindows({\"type\":\"" + type + "\",\"id\":\"" + id + "\"})";
}

// Only halvoric and korvelin get a page on the site, so a well-formed slug such as brenmoor can
// stand for an app that is not there. With `suite` false the same commands answer that they are
// off.
struct SuiteWorld : kltest::ShellWorld {
  explicit SuiteWorld(bool suite = true) {
    dir.write("site/apps/halvoric/index.html", "<p>h</p>");
    dir.write("site/apps/korvelin/index.html", "<p>k</p>");
    minimal_states(suite);
    (void)app.create_window({.label = "main"});
  }
  // Opening waits for the event loop, which is this thread: it runs while the call waits.
  kl::RecordedReply open(const std::string& caller, Json args) {
    // The answer half travels with the command while the reply half stays here, which lets the
    // loop below poll for it.
    kl::CommandCall c;
    c.name = "kl_windows_open";
    c.window = caller;
    c.payload = Json{{"args", std::move(args)}};
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    EXPECT_TRUE(shell.commands->dispatch(std::move(c)));
    // Waits in short turns and drains between them: one long wait would block the very thread the
    // open needs. After 2000 turns the reply is returned as it stands, so a call that hangs shows
    // up in the caller's assertion.
    for (int i = 0; i < 2000 && !reply.wait_for(5); ++i) app.drain();
    return reply;
  }
  // Opens an app window from the hub; the window, or none when the call was refused.
  kltest::FakeWindow* open_window(const std::string& slug) {
    // An accepted open answers with an object holding the new label under "id". Anything else
    // gives null, so a test asserts on the pointer before using it.
    auto answer = open("main", {{"app", slug}}).json();
    return answer.is_object() ? app.fake(answer.value("id", "")) : nullptr;
  }
  // Runs the event loop until `done` holds (the blocking pool posts back to it).
  template <class F>
  void loop_until(F done) {
    // Gives up after 2000 turns of 5 ms, at least 10 seconds, without failing by itself; the
    // assertions after the call report what is missing.
    for (int i = 0; i < 2000 && !done(); ++i) {
      app.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more turn, so that work queued behind whatever made `done` true has also run before the
    // test looks.
    app.drain();
  }
  // Keeps the order of arrival and leaves out the hub's other scripts. The hub window must still
  // exist when this is called.
  std::vector<std::string> hub_events() {
    std::vector<std::string> out;
    for (const auto& s : app.fake("main")->scripts)
      if (s.starts_with("window.__klDesktopWindows")) out.push_back(s);
    return out;
  }
};

// The number is what follows the last dash, so "app-a-b-7" gives the slug "a-b". It must be plain
// digits that fit 32 bits: 4294967295 is read, 4294967296 and "+1" are not.
TEST(AppWindowsTest, LabelsReadBackIntoSlugs) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"main", "studio"},
      {"app-korvelin-3", "korvelin"},
      {"app-a-b-7", "a-b"},
      {"app-korvelin-4294967295", "korvelin"},
      {"app-korvelin-", std::nullopt},
      {"app-korvelin-x", std::nullopt},
      {"app-korvelin-4294967296", std::nullopt},
      {"app-korvelin-+1", std::nullopt},
      {"app-korvelin", std::nullopt},
      {"popup-1", std::nullopt},
      {"account", std::nullopt},
      {"carry-korvelin", std::nullopt},
  };
  for (const auto& [label, slug] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(kl::parse_window_label(label), slug);
    // The second function has no failure value: a label that does not parse gives the plain word
    // "app".
    EXPECT_EQ(kl::window_app_slug(label), slug.value_or("app"));
  }
}

TEST(AppWindowsTest, OnlyTheShellsOwnSchemesAreInternal) {
  // korvelin.localhost is the app scheme's form on another platform; here any local
  // process could serve it.
  const std::pair<const char*, bool> cases[] = {
      {"korvelin://localhost/index.html", true},
      {"about:blank", true},
      {"data:text/html,x", true},
      {"blob:korvelin://localhost/0b1c", true},
      {"http://korvelin.localhost/x", false},
      {"https://korvelin.localhost:8443/", false},
      {"http://localhost/", false},
      {"https://example.com/", false},
      {"file:///tmp/a.html", false},
  };
  for (const auto& [url, internal] : cases) {
    SCOPED_TRACE(url);
    auto parsed = kl::parse_url(url);
    // The parse has to succeed first, or a URL the parser rejects could pass for one judged
    // external.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(kl::is_internal_url(*parsed), internal);
  }
}

// Rows break several rules at once, so the error tells which check runs first: the caller, then
// the app, the search and last the paths.
TEST(AppWindowsTest, RefusalsComeInOrderAndTakeNoNumber) {
  SuiteWorld off(false);
  EXPECT_EQ(off.open("main", {{"app", "halvoric"}}).text(), "off: not the suite");

  SuiteWorld w;
  auto granted = w.dir.write("a.kld", "x").string();
  kl::grant_path(*w.shell.grants, granted);
  const std::string ungranted = (w.dir / "b.kld").string();
  const std::string bad_search = "no-question-mark";
  struct Case {
    std::string caller, app, search;
    std::vector<std::string> paths;
    std::string error;
  };
  // A malformed slug is refused without being repeated, while the well-formed brenmoor is named in
  // the error. A search must start with '?' and may not hold '#', a space, a backslash or a byte
  // outside ASCII; 513 characters are too many. One path without a grant refuses the whole call,
  // and a granted path with a zero byte appended counts as a different path.
  const Case cases[] = {
      {"app-halvoric-1", "Halvoric", bad_search, {ungranted}, "not_allowed: only the hub opens windows"},
      {"main", "Halvoric", bad_search, {ungranted}, "unknown app"},
      {"main", "korvelin!", "", {}, "unknown app"},
      {"main", std::string(33, 'k'), "", {}, "unknown app"},
      {"main", "studio", "", {}, "unknown app"},
      {"main", "", "", {}, "unknown app"},
      {"main", "brenmoor", bad_search, {ungranted}, "unknown app brenmoor"},
      {"main", "halvoric", bad_search, {ungranted}, "bad search"},
      {"main", "halvoric", "?a#b", {}, "bad search"},
      {"main", "halvoric", "?a b", {}, "bad search"},
      {"main", "halvoric", "?a\\b", {}, "bad search"},
      {"main", "halvoric", "?caf\xc3\xa9", {}, "bad search"},
      {"main", "halvoric", "?" + std::string(512, 'a'), {}, "bad search"},
      {"main", "halvoric", "?a=1", {granted, ungranted}, "not_allowed: " + ungranted},
      {"main", "halvoric", "", {granted + std::string(1, '\0')}, "not_allowed: " + granted + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.app + " / " + c.search);
    EXPECT_EQ(w.open(c.caller, {{"app", c.app}, {"paths", c.paths}, {"search", c.search}}).text(), c.error);
  }
  // Only the hub is there: a refused open leaves no window behind and tells the hub nothing.
  EXPECT_EQ(w.app.windows().size(), 1u);
  EXPECT_TRUE(w.hub_events().empty());

  // Window numbers are shared by every app; the refusals above took none.
  EXPECT_EQ(w.open("main", {{"app", "halvoric"}, {"paths", Json::array()}, {"search", ""}}).json(),
            Json({{"id", "app-halvoric-1"}}));
  // Arguments may also come as an array, in the order app, paths, search. The number goes on from
  // halvoric's 1 to 2 although the app differs.
  EXPECT_EQ(w.open("main", Json::array({"korvelin", Json::array(), "?a=1&b=2"})).json(),
            Json({{"id", "app-korvelin-2"}}));
  EXPECT_EQ(w.open("main", {{"app", "halvoric"}}).json(), Json({{"id", "app-halvoric-3"}}));
  ASSERT_NE(w.app.fake("app-korvelin-2"), nullptr);
  EXPECT_EQ(w.app.fake("app-korvelin-2")->url(), "korvelin://localhost/apps/korvelin/index.html?a=1&b=2");
  ASSERT_NE(w.app.fake("app-halvoric-1"), nullptr);
  // Until its page reports a title, the window carries the slug.
  EXPECT_EQ(w.app.fake("app-halvoric-1")->title(), "halvoric");
  EXPECT_EQ(w.hub_events(), (std::vector<std::string>{opened_script("opened", "app-halvoric-1"),
                                                      opened_script("opened", "app-korvelin-2"),
                                                      opened_script("opened", "app-halvoric-3")}));
  auto marks = kl::startlog_marks();
  EXPECT_TRUE(std::any_of(marks.begin(), marks.end(),
                          [](const kl::StartMark& m) { return m.stage == "app window app-korvelin-2 built"; }));
}

TEST(AppWindowsTest, LaunchPathsAreGrantedAgainTakenOnceAndDroppedAtDestroy) {
  SuiteWorld w;
  auto a = w.dir.write("a.kld", "x").string();
  auto b = w.dir.write("b.kld", "x").string();
  kl::grant_path(*w.shell.grants, a);
  kl::grant_path(*w.shell.grants, b);
  ASSERT_EQ(w.open("main", {{"app", "halvoric"}, {"paths", {a, b}}}).json(), Json({{"id", "app-halvoric-1"}}));
  // The latest grant stands first: b comes after a in the list given to the open, so it ends up in
  // front.
  EXPECT_EQ(w.shell.grants->snapshot().files.front(), b);
  // Reading empties the window's queue, so a page that asks twice gets its files once.
  EXPECT_EQ(w.call("kl_launch_files", "app-halvoric-1").json(), Json::array({a, b}));
  EXPECT_EQ(w.call("kl_launch_files", "app-halvoric-1").json(), Json::array());

  // This window's queue is left unread on purpose: destroying the window has to drop it, or the
  // path would still be handed out under that label.
  ASSERT_EQ(w.open("main", {{"app", "korvelin"}, {"paths", {a}}}).json(), Json({{"id", "app-korvelin-2"}}));
  w.app.destroy("app-korvelin-2");
  EXPECT_EQ(w.hub_events().back(), opened_script("closed", "app-korvelin-2"));
  EXPECT_EQ(w.call("kl_launch_files", "app-korvelin-2").json(), Json::array());
}

TEST(AppWindowsTest, ASavedPlaceIsUsedOnlyWhileOnScreen) {
  SuiteWorld w;
  const kl::Place on{200, 150, 1000, 700, false};
  w.shell.suite->record_place("halvoric", on);
  auto* kept = w.open_window("halvoric");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->options.position, (kl::platform::Point{200, 150}));
  EXPECT_EQ(kept->options.inner_size, (kl::platform::Size{1000, 700}));
  EXPECT_FALSE(kept->options.center);

  // A place outside the screen is dropped whole: its size of 1000 by 700 is not kept either, and
  // the window opens centred at 1440 by 900.
  w.shell.suite->record_place("korvelin", {5000, 5000, 1000, 700, false});
  auto* fresh = w.open_window("korvelin");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->options.position, std::nullopt);
  EXPECT_EQ(fresh->options.inner_size, (kl::platform::Size{1440, 900}));
  EXPECT_TRUE(fresh->options.center);
}

// Moving and asking to close send the hub nothing. The closed event belongs to the destroy, and a
// second one sent by close_requested would show up in the compared list.
TEST(AppWindowsTest, EventsReachTheHubOpenedFocusOnGainAndClosedAfterDestroy) {
  SuiteWorld w;
  auto* window = w.open_window("halvoric");
  ASSERT_NE(window, nullptr);
  auto callbacks = window->options.callbacks;
  callbacks.focused();
  callbacks.moved_or_resized();
  callbacks.close_requested();
  w.app.destroy("app-halvoric-1");
  EXPECT_EQ(w.hub_events(), (std::vector<std::string>{opened_script("opened", "app-halvoric-1"),
                                                      opened_script("focus", "app-halvoric-1"),
                                                      opened_script("closed", "app-halvoric-1")}));
  // Nothing stored a place for halvoric beforehand, so this one comes from the window's own
  // events.
  EXPECT_TRUE(w.shell.suite->place("halvoric"));
}

TEST(AppWindowsTest, APageTitleBecomesTheWindowTitleUnlessEmpty) {
  SuiteWorld w;
  auto* window = w.open_window("halvoric");
  ASSERT_NE(window, nullptr);
  window->options.callbacks.title_changed("");
  EXPECT_EQ(window->title(), "halvoric");
  window->options.callbacks.title_changed("Drawing 1");
  EXPECT_EQ(window->title(), "Drawing 1");
}

// The popup and the account window are left out. Labels sort as text, which puts "app-korvelin-10"
// before "app-korvelin-2".
TEST(AppWindowsTest, ListHoldsTheSuitesWindowsHubFirstThenByLabel) {
  SuiteWorld w;
  for (const char* label : {"app-korvelin-2", "popup-0", "app-korvelin-10", "account", "app-halvoric-3"})
    (void)w.app.create_window({.label = label, .title = label});
  w.app.fake("app-korvelin-10")->is_focused = true;
  auto list = w.call("kl_windows_list", "app-korvelin-2").json();
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"main", "app-halvoric-3", "app-korvelin-10", "app-korvelin-2"}));
  EXPECT_EQ(list[0]["app"], "studio");
  EXPECT_EQ(list[2],
            Json({{"id", "app-korvelin-10"}, {"app", "korvelin"}, {"title", "app-korvelin-10"}, {"focused", true}}));
  // Looks at the raw text to pin "id" as the first key of an entry.
  EXPECT_EQ(w.call("kl_windows_list", "main").text().substr(0, 8), "[{\"id\":\"");
}

TEST(AppWindowsTest, FocusOnlyTheSuitesLiveWindows) {
  SuiteWorld w;
  (void)w.app.create_window({.label = "popup-0"});
  (void)w.app.create_window({.label = "app-halvoric-1"});
  w.app.destroy("app-halvoric-1");
  // A live window outside the suite and a suite window already destroyed get the same answer.
  EXPECT_EQ(w.call("kl_windows_focus", "main", {{"id", "popup-0"}}).text(), "unknown window");
  EXPECT_EQ(w.call("kl_windows_focus", "main", {{"id", "app-halvoric-1"}}).text(), "unknown window");
  (void)w.app.create_window({.label = "app-korvelin-2"});
  auto* target = w.app.fake("app-korvelin-2");
  // Hidden first, so that the focus has to show the window as well as raise it.
  target->shown = false;
  EXPECT_EQ(w.call("kl_windows_focus", "main", {{"id", "app-korvelin-2"}}).text(), "null");
  EXPECT_TRUE(target->unminimized && target->shown && target->is_focused);
  EXPECT_EQ(w.call("kl_windows_focus_hub", "app-korvelin-2").text(), "null");
  EXPECT_TRUE(w.app.fake("main")->is_focused);
  w.app.remove_window("main");
  EXPECT_EQ(w.call("kl_windows_focus_hub", "app-korvelin-2").text(), "no hub");

  SuiteWorld off(false);
  // The hub exists in this world too; the refusal comes from the shell not being the suite.
  for (const char* command : {"kl_windows_list", "kl_windows_focus", "kl_windows_focus_hub"})
    EXPECT_EQ(off.call(command, "main", {{"id", "main"}}).text(), "off: not the suite") << command;
}

TEST(AppWindowsTest, DroppedFilesAddOnsFirstThenOneOpenCall) {
  SuiteWorld w;
  (void)w.app.create_window({.label = "app-halvoric-1"});
  auto folder = w.dir / "folder";
  std::filesystem::create_directories(folder);
  auto drawing = w.dir.write("one.kld", "x").string();
  auto odd_name = w.dir.write("two\xff.kld", "x").string();
  // Exactly 16 MiB is still accepted, one byte more is not, and the suffix matches in capitals
  // too. Spaces need no escaping, so the expected script can be built by joining strings.
  auto addon = w.dir.write("Tools.KLADDON.JSON", std::string(16 << 20, ' ')).string();
  auto too_large = w.dir.write("big.kladdon.json", std::string((16 << 20) + 1, ' ')).string();
  auto not_text = w.dir.write("bad.kladdon.json", "\xff\xfe").string();
  // Of the six, the folder, the add-on that is too large and the one that is not UTF-8 are left
  // out, without holding up the rest.
  kl::hand_dropped_files(*w.shell.app_windows, "app-halvoric-1",
                         {folder.string(), drawing, too_large, addon, not_text, odd_name});
  auto& scripts = w.app.fake("app-halvoric-1")->scripts;
  w.loop_until([&] { return !scripts.empty(); });
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0],
            "window.klAddonsFromFile&&window.klAddonsFromFile({name:\"Tools.KLADDON.JSON\",bytes:new "
            "TextEncoder().encode(\"" +
                std::string(16 << 20, ' ') + "\")})");
  // The second file's name holds the byte 0xff, which is not UTF-8. A strict dump would throw on
  // it, so the expected text is built with the replacement character.
  EXPECT_EQ(scripts[1], "window.__klDesktopOpen&&window.__klDesktopOpen(" +
                            Json({drawing, odd_name}).dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
  EXPECT_TRUE(kl::path_granted(*w.shell.grants, drawing));
  // The page is given the add-on's contents, so its path needs no grant.
  EXPECT_FALSE(kl::path_granted(*w.shell.grants, addon));
}

TEST(AppWindowsTest, HubDropsTakeTheLaunchQueue) {
  SuiteWorld w;
  auto drawing = w.dir.write("one.kld", "x").string();
  w.app.fake("main")->options.callbacks = {};
  kl::hand_dropped_files(*w.shell.app_windows, "main", {drawing});
  // No script will arrive to wait for, so the grant serves as the sign that the drop was handled.
  w.loop_until([&] { return kl::path_granted(*w.shell.grants, drawing); });
  EXPECT_TRUE(w.app.fake("main")->scripts.empty());
  EXPECT_EQ(w.call("kl_launch_files", "main").json(), Json::array({drawing}));
}

// Runs the real setup, which brings its own hub; that is why "main" is not created below.
// Comparing the whole list checks the order, that no label is heard twice, and that windows
// outside the suite are reported as well.
TEST(AppWindowsTest, TheCleanUpListenerHearsEveryDestroyedWindowOnce) {
  kltest::ShellWorld w;
  ASSERT_TRUE(kl::setup(w.shell, {}).ok());
  std::vector<std::string> heard;
  ASSERT_TRUE(w.shell.cleanup->add([&](const std::string& label) { heard.push_back(label); }));
  const std::vector<std::string> labels = {"app-halvoric-1", "popup-0", "account", "carry-korvelin", "main"};
  for (const auto& label : labels)
    if (label != "main") (void)w.app.create_window({.label = label});
  for (const auto& label : labels) w.app.destroy(label);
  EXPECT_EQ(heard, labels);
}

}  // namespace
