/*
 * Calls shell commands through a ShellWorld under a chosen window label, then compares the reply
 * text with what the application double recorded. The label matters as much as the arguments,
 * since it names the calling window and can decide whether a command acts at all. Table rows that
 * act on windows or open links each get a new world, so no row sees the effects of another. The
 * computer name tests call their functions directly and depend only on the environment.
 */
#include "core/shell_commands.hpp"

#include <gtest/gtest.h>

#include "support/shell_fixture.hpp"

namespace {

// Characters are filtered before the limit of 40 applies: "a b" and 45 times "c" gives "ab" and 38
// times "c", so the dropped space uses up none of the 40. A name with no permitted character
// becomes empty.
TEST(ComputerNameTest, KeepsLettersDigitsHyphensAndDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"Workshop PC_2 (Hall)", "WorkshopPC2Hall"},
      {"  host.example-1\n", "host.example-1"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"a b" + std::string(45, 'c'), "ab" + std::string(38, 'c')},
      {"___ ÄÖ", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(kl::clean_computer_name(raw), want) << raw;
}

TEST(ComputerNameTest, VariablesInOrderAndAnEmptyOneIsTaken) {
  kl::test::ScopedEnv a("COMPUTERNAME", "Bench 7");
  kl::test::ScopedEnv b("HOSTNAME", "other");
  EXPECT_EQ(kl::computer_name(), "Bench7");
  // HOSTNAME still holds "other" here, so the empty result shows that a variable counts once it is
  // set, even to nothing.
  kl::test::ScopedEnv c("COMPUTERNAME", "");
  EXPECT_EQ(kl::computer_name(), "");
}

TEST(ShellCommandsTest, InfoReportsTheRunningCopy) {
  kltest::ShellWorld w;
  kl::ShellConfig cfg;
  cfg.app = "halvoric";
  cfg.suite = true;
  cfg.portable = false;
  w.minimal_states(false, cfg);
  // No window is created for this call: windowId is simply the caller's label. The name and
  // version keys stay in the reply as empty strings.
  EXPECT_EQ(w.call("kl_info", "carry-halvoric").text(),
            R"({"windowId":"carry-halvoric","suite":true,"shell":"0.11.0","app":"halvoric","name":"","version":"",)"
            R"("platform":"linux","store":false,"portable":false,"mobile":false})");
}

TEST(ShellCommandsTest, CloseWindowOnlyForAppAndAccountWindows) {
  const std::pair<const char*, bool> cases[] = {
      {"main", false}, {"app-halvoric-1", true}, {"account", true}, {"popup-3", false}, {"carry-korvelin", false}};
  for (auto [label, closes] : cases) {
    kltest::ShellWorld w;
    (void)w.app.create_window({.label = label});
    // An ignored request answers "null" just like a granted one, so only the window's closed flag
    // tells them apart.
    EXPECT_EQ(w.call("kl_close_window", label).text(), "null");
    EXPECT_EQ(w.app.fake(label)->closed, closes) << label;
  }
}

TEST(ShellCommandsTest, FullScreenOnlyAsksWhenTheStateDiffers) {
  kltest::ShellWorld w;
  (void)w.app.create_window({.label = "main"});
  EXPECT_EQ(w.call("kl_set_fullscreen", "main", {{"on", false}}).text(), "null");
  // The window is not full screen to begin with, so switching it off must not reach the window at
  // all.
  EXPECT_EQ(w.app.fake("main")->fullscreen_requests, 0);
  EXPECT_EQ(w.call("kl_set_fullscreen", "main", {{"on", true}}).text(), "null");
  EXPECT_EQ(w.call("kl_is_fullscreen", "main").text(), "true");
  // A label without a window reads as not full screen rather than as an error.
  EXPECT_EQ(w.call("kl_is_fullscreen", "nowhere").text(), "false");
  EXPECT_EQ(w.call("kl_set_fullscreen", "main").text(),
            "invalid args `on` for command `kl_set_fullscreen`: command kl_set_fullscreen missing required key on");
}

TEST(ShellCommandsTest, FullScreenIsWhatTheWindowIsNotWhatWasAsked) {
  kltest::ShellWorld w;
  (void)w.app.create_window({.label = "main"});
  w.app.fake("main")->honours_fullscreen = false;  // no window manager to grant it
  EXPECT_EQ(w.call("kl_set_fullscreen", "main", {{"on", true}}).text(), "null");
  // The request did reach the window, yet the command answers "null" without reporting that it was
  // not granted.
  EXPECT_EQ(w.app.fake("main")->fullscreen_requests, 1);
  EXPECT_EQ(w.call("kl_is_fullscreen", "main").text(), "false");
  // Still not full screen, so a second request asks again.
  EXPECT_EQ(w.call("kl_set_fullscreen", "main", {{"on", true}}).text(), "null");
  // The comparison must use the window's present state; one with the last value asked for would
  // skip this request and leave the count at 1.
  EXPECT_EQ(w.app.fake("main")->fullscreen_requests, 2);
}

TEST(ShellCommandsTest, OpenUrlOnlyHandsLinksOut) {
  // The URL as given; what the opener receives (its parsed, normalised form) or the refusal.
  struct Case {
    const char* url;
    const char* opened;
    const char* error;
  };
  // Text that does not parse as a URL gets "not a link"; a parsed URL with the wrong scheme or
  // host gets "not_allowed". The korvelin.localhost rows have a permitted scheme, so there the
  // host alone causes the refusal, with or without a port.
  const Case cases[] = {
      {"HTTPS://Example.com/a?b=1", "https://example.com/a?b=1", nullptr},
      {"mailto:someone@example.com", "mailto:someone@example.com", nullptr},
      {"http://example.com", "http://example.com/", nullptr},
      {"https://example.com/a b#c", "https://example.com/a%20b#c", nullptr},
      {"/just/a/path", nullptr, "error: not a link"},
      {"example.com", nullptr, "error: not a link"},
      {"", nullptr, "error: not a link"},
      {"file:///etc/passwd", nullptr, "not_allowed: not a link out"},
      {"javascript:alert(1)", nullptr, "not_allowed: not a link out"},
      {"tel:+123", nullptr, "not_allowed: not a link out"},
      {"http://korvelin.localhost/x", nullptr, "not_allowed: not a link out"},
      {"https://korvelin.localhost:8443/", nullptr, "not_allowed: not a link out"},
      {"korvelin://localhost/index.html", nullptr, "not_allowed: not a link out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    kltest::ShellWorld w;
    auto reply = w.call("kl_open_url", "main", {{"url", c.url}});
    // Exactly one of opened and error is set in each row. Rows with an error must stay out of the
    // other branch, where a string would be built from a null pointer.
    if (c.error) {
      EXPECT_EQ(reply.text(), c.error);
      EXPECT_TRUE(w.app.opened.empty());
    } else {
      EXPECT_EQ(reply.text(), "null");
      EXPECT_EQ(w.app.opened, std::vector<std::string>{c.opened});
    }
  }
  kltest::ShellWorld w;
  // The opener's own failure text becomes the reply, and the URL is still recorded because it was
  // handed over before the failure.
  w.app.opener_error = "no browser";
  EXPECT_EQ(w.call("kl_open_url", "main", {{"url", "https://example.com/"}}).text(), "no browser");
  EXPECT_EQ(w.app.opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(w.call("kl_test_windows", "main").text(), "not in release builds");
}

}  // namespace
