/*
 * Sends sync reports to the badge command as the hub's page would, and follows them through two
 * steps: state and counts become a short badge text on the hub window, and that text becomes the
 * fields a dock receives. The second step sees nothing but the text, so a count cut to "99+"
 * reaches the dock as 100. Other tests cover who may report, which arguments are refused and the
 * name a dock finds the program by.
 */
#include "windows/badge.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kl/build_config.hpp"
#include "platform/launcher_entry.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::Json;
using kl::platform::LauncherEntry;

// Reports from the hub: the badge the hub window is given, and the launcher-entry fields
// a dock receives for it.
TEST(BadgeTest, SyncStatesAsBadgesAndTheirLauncherSignal) {
  // The second field is set when there is a number to show, the third when the badge is "!"; with
  // neither, the dock shows nothing.
  const LauncherEntry hidden{0, false, false}, attention{0, false, true};
  struct Case {
    const char* args;
    const char* badge;
    LauncherEntry signal;
  };
  // Arguments as the page's JSON text, which reads counts as unsigned numbers.
  const Case cases[] = {
      {R"({"state":"synced","waiting":4})", "", hidden},  // saved, whatever still counts
      {R"({"state":"saving"})", "", hidden},
      {R"({"state":"saving","waiting":null})", "", hidden},
      {R"({"state":"saving","waiting":0})", "", hidden},
      {R"({"state":"saving","waiting":7})", "7", {7, true, false}},
      {R"({"state":"saving","waiting":99})", "99", {99, true, false}},
      {R"({"state":"saving","waiting":100})", "99+", {100, true, false}},  // the signal carries a number
      {R"({"state":"waiting","waiting":5000})", "99+", {100, true, false}},
      {R"({"state":"waiting","waiting":4294967295})", "99+", {100, true, false}},
      {R"({"state":"offline","waiting":3})", "3", {3, true, false}},
      {R"({"state":"conflict","waiting":7,"problems":2})", "!", attention},  // needs the person
      {R"({"state":"signin"})", "!", attention},
      {R"({"state":"paused","waiting":0})", "!", attention},
      {R"({"state":"failed","problems":null})", "!", attention},
      {R"({"state":"problem","problems":9})", "!", attention},
      {R"({"state":"off","waiting":7})", "", hidden},
      {R"({"state":"","waiting":7})", "", hidden},
      {R"({"state":"Saving","waiting":7})", "", hidden},  // words compare case-sensitively
      {R"({"state":"Conflict"})", "", hidden},
  };
  kltest::ShellWorld w;
  (void)w.app.create_window({.label = "main"});
  for (const auto& c : cases) {
    // A leftover text makes every row prove that the command wrote the badge, also where the
    // expected badge is empty.
    w.app.fake("main")->badge = "stale";
    // A state the command does not know, such as "Saving", is no error: it is answered with "true"
    // and clears the badge.
    EXPECT_EQ(w.call("kl_sync_badge", "main", Json::parse(c.args)).text(), "true") << c.args;
    EXPECT_EQ(w.app.fake("main")->badge, c.badge) << c.args;
    // Derived from the badge just set, not from the report: 5000 waiting becomes "99+", which
    // reads back as 100.
    EXPECT_EQ(kl::platform::launcher_entry(w.app.fake("main")->badge), c.signal) << c.args;
  }
}

TEST(BadgeTest, CountTextUpToNinetyNine) {
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "0"}, {9, "9"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
  for (auto [count, text] : cases) EXPECT_EQ(kl::badge_count_text(count), text) << count;
}

TEST(BadgeTest, OnlyTheHubReportsAndBadArgumentsLeaveTheBadge) {
  kltest::ShellWorld w;
  (void)w.app.create_window({.label = "main"});
  (void)w.app.create_window({.label = "app-halvoric-1"});
  // Stays in place through every call below and is compared at the end.
  w.app.fake("main")->badge = "3";
  const Json report = Json::parse(R"({"state":"saving","waiting":7})");
  // The report itself is valid, so "false" can only come from the caller's label. "mainx" shows
  // that the whole label has to match, not just its beginning.
  for (const char* other : {"app-halvoric-1", "popup-0", "account", "mainx"}) {
    EXPECT_EQ(w.call("kl_sync_badge", other, report).text(), "false") << other;
    EXPECT_EQ(w.app.fake("app-halvoric-1")->badge, "") << other;
  }
  // The argument that is refused, for each call.
  const std::pair<const char*, const char*> refused[] = {
      {R"({})", "state"},
      {R"({"state":5})", "state"},
      {R"({"state":null})", "state"},
      {R"({"state":"saving","waiting":-1})", "waiting"},
      {R"({"state":"saving","waiting":2.5})", "waiting"},
      {R"({"state":"saving","waiting":4294967296})", "waiting"},
      {R"({"state":"saving","waiting":"7"})", "waiting"},
      {R"({"state":"conflict","problems":-3})", "problems"},
      {R"({"state":"conflict","problems":true})", "problems"},
  };
  // Counts must be whole numbers that fit 32 bits: 4294967296 is refused, while 4294967295 is
  // accepted in the first test. A bad `problems` is refused even though "conflict" alone would
  // already decide the badge.
  for (const auto& [args, key] : refused) {
    auto reply = w.call("kl_sync_badge", "main", Json::parse(args));
    EXPECT_EQ(reply.kind(), kl::RecordedReply::Kind::error) << args;
    EXPECT_TRUE(reply.text().starts_with(std::string("invalid args `") + key + "`")) << reply.text();
  }
  // Had a state been applied before its counts were checked, the conflict rows would have left "!"
  // here.
  EXPECT_EQ(w.app.fake("main")->badge, "3");
}

// Anything other than a plain count, "99+" or "!" gives the empty entry, so a dock shows nothing
// for it. "7a" is not read as 7, nor "!!" as a call for attention.
TEST(BadgeTest, SignalFieldsOfOtherTexts) {
  const std::pair<const char*, LauncherEntry> cases[] = {
      {"12", {12, true, false}}, {"-1", {}}, {"x", {}}, {"7a", {}}, {"!!", {}}, {"", {}},
  };
  for (const auto& [text, fields] : cases) EXPECT_EQ(kl::platform::launcher_entry(text), fields) << text;
}

// Docks find the program by the desktop entry the signal names: the installed one.
TEST(BadgeTest, SignalNamesTheInstalledDesktopEntry) {
  EXPECT_EQ(kl::platform::launcher_app_uri(), "application://korvelin-studio.desktop");
  // The name in the signal must be that of a file in the packaging directory; renaming only one of
  // the two fails here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(kl::build::source_dir) / "packaging" /
                                               kl::platform::desktop_entry));
}

}  // namespace
