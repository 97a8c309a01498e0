/*
 * Runs kl::setup against a fake platform and a temporary folder, then checks the start-up marks,
 * the "main" window's options, the launch lists and the clean-up of a destroyed window. Each test
 * builds its own ShellWorld and plants settings files or a portable folder before calling setup,
 * because setup reads them as it runs. What setup did is then read back through w.shell, w.app and
 * the commands a window may call.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "base/embedded.hpp"
#include "base/fs.hpp"
#include "support/shell_fixture.hpp"
#include "windows/places.hpp"

namespace {

// Reduces the recorded marks to their stage names, so that a whole start-up can be compared with
// one list: a missing, extra or swapped mark fails alike.
std::vector<std::string> stages() {
  std::vector<std::string> out;
  for (const auto& m : kl::startlog_marks()) out.push_back(m.stage);
  return out;
}

TEST(SetupTest, MarksComeInOrderAndTheHubLoadsTheIndex) {
  kltest::ShellWorld w;
  // Setup does not record this mark itself. The test puts it first, to show that setup adds to the
  // marks already there and does not clear them.
  kl::startlog_mark("run: begin");
  ASSERT_TRUE(kl::setup(w.shell, {}).ok());
  EXPECT_EQ(stages(), (std::vector<std::string>{"run: begin", "setup: begin (the app-data folder is known)",
                                                "setup: config read, windows, protocol and engine state managed",
                                                "setup: update check scheduled, launch arguments handed over",
                                                "setup: building the main window",
                                                "setup: main window built, waiting for its page"}));
  auto* hub = w.app.fake("main");
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->options.url, "korvelin://localhost/index.html");
  EXPECT_EQ(hub->options.title, "Korvelin Studio");
  EXPECT_EQ(hub->options.min_size, (kl::platform::Size{960, 600}));
  // Page flags first (no shell.json: the defaults), then the bridge, then the dialogs.
  ASSERT_EQ(hub->options.init_scripts.size(), 3u);
  EXPECT_EQ(hub->options.init_scripts[0],
            "window.__klShellFlags=Object.freeze({account:true,suite:false,live:true,mobile:false,"
            "nativeFullscreen:true});window.klEdition=window.klEdition||\"desktop\";");
  // An embedded file that is missing turns into "none", which the injected script would then have
  // to equal, so the check cannot pass on two empty values.
  EXPECT_EQ(hub->options.init_scripts[1], kl::embedded_file("bridge.js").value_or("none"));
  EXPECT_EQ(hub->options.init_scripts[2], kl::embedded_file("dialogs.js").value_or("none"));
  // The log file exists in the data folder, header first.
  auto log = kl::read_file_text(w.dir / "home/data/app.korvelin.studio/startup.log");
  ASSERT_TRUE(log);
  // The literal is 23 characters long and stops in mid-word; the rest of the header is left open.
  EXPECT_EQ(log->substr(0, 23), "Korvelin Studio start-u");
}

TEST(SetupTest, WithoutADataFolderTheShellStillStarts) {
  kltest::ShellWorld w;
  // By the XDG rules the data folder comes from XDG_DATA_HOME, or from HOME when that is not set,
  // so both have to go.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(kl::setup(w.shell, {}).ok());
  EXPECT_FALSE(kl::startlog_path());
  EXPECT_NE(w.app.window("main"), nullptr);
}

TEST(SetupTest, AFailedHubWindowEndsSetupBeforeItsLastMark) {
  kltest::ShellWorld w;
  w.app.fail_create = true;
  auto result = kl::setup(w.shell, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no display");
  // The mark is made before the window is created, so after a failure the last mark names the step
  // that failed.
  EXPECT_EQ(stages().back(), "setup: building the main window");
}

struct HubCase {
  const char* name;
  bool portable;
  std::optional<std::string> window_state;  // installed copies
  std::optional<kl::Place> place;           // portable copies
  kl::platform::Size size;
  bool centred;
  std::optional<kl::platform::Point> position;
};

TEST(SetupTest, HubSizeAndCentring) {
  // A visible place of 800 x 500 is raised to the hub's minimum of 960 x 600 and keeps its
  // position. An off-screen place loses its size too: 1200 x 800 gives way to the default 1440 x
  // 900, yet the window is not centred. A height of 20000 comes down to 1040, the screen's 1080
  // less a panel of 40.
  const HubCase cases[] = {
      {"installed, no saved state", false, std::nullopt, std::nullopt, {1440, 900}, true, std::nullopt},
      {"installed, state without main", false, R"({"other":{}})", std::nullopt, {1440, 900}, true, std::nullopt},
      {"installed, saved main",
       false,
       R"({"main":{"x":40,"y":30,"width":1000,"height":700}})",
       std::nullopt,
       {1000, 700},
       false,
       kl::platform::Point{40, 30}},
      {"portable, visible place",
       true,
       std::nullopt,
       kl::Place{100, 50, 800, 500, false},
       {960, 600},
       false,
       kl::platform::Point{100, 50}},
      {"portable, off-screen place",
       true,
       std::nullopt,
       kl::Place{5000, 5000, 1200, 800, false},
       {1440, 900},
       false,
       std::nullopt},
      {"portable, no place", true, std::nullopt, std::nullopt, {1440, 900}, true, std::nullopt},
      // Held to the work area of the one 1920 x 1080 screen, less its panel.
      {"installed, huge saved size",
       false,
       R"({"main":{"x":0,"y":40,"width":20000,"height":20000}})",
       std::nullopt,
       {1920, 1040},
       false,
       kl::platform::Point{0, 40}},
      {"portable, huge place",
       true,
       std::nullopt,
       kl::Place{0, 40, 20000, 20000, false},
       {1920, 1040},
       false,
       kl::platform::Point{0, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps one case's state files out of the next.
    kltest::ShellWorld w;
    if (c.window_state) w.dir.write("home/config/app.korvelin.studio/.window-state.json", *c.window_state);
    if (c.portable) {
      // The portable folder is set before setup runs, since this call, and no settings file, makes
      // the copy portable.
      kl::set_portable_folder((w.dir / "portable/data").string());
      if (c.place) w.dir.write("portable/data/places.json", kl::places_json({{"main", *c.place}}));
    }
    ASSERT_TRUE(kl::setup(w.shell, {}).ok());
    auto* hub = w.app.fake("main");
    EXPECT_EQ(hub->size, c.size);
    EXPECT_EQ(hub->options.center, c.centred);
    // A case without a position leaves it unchecked; it does not claim that the window has none.
    if (c.position) {
      EXPECT_EQ(hub->position, *c.position);
    }
    EXPECT_EQ(w.shell.cfg->portable, c.portable);
  }
}

TEST(SetupTest, PortableFlagInShellJsonIsNotTheDecision) {
  kltest::ShellWorld w;
  // All three values stand in one file: suite and name take effect, while portable is passed over
  // because no portable folder was set.
  w.dir.write("shell.json", R"({"portable":true,"suite":true,"name":"Workshop"})");
  ASSERT_TRUE(kl::setup(w.shell, {}).ok());
  EXPECT_FALSE(w.shell.cfg->portable);
  EXPECT_TRUE(w.shell.suite->suite_mode());
  EXPECT_EQ(w.app.fake("main")->options.title, "Workshop");
}

TEST(SetupTest, LaunchArgumentsWaitForTheHub) {
  kltest::ShellWorld w;
  w.dir.write("shell.json", R"({"suite":true})");
  auto file = w.dir.write("docs/a.kld", "x").string();
  ASSERT_TRUE(kl::setup(w.shell, {{file, "--app=halvoric"}, "/"}).ok());
  // Setup grants the file itself, before the window has asked for anything.
  EXPECT_TRUE(kl::path_granted(*w.shell.grants, file));
  auto files = w.call("kl_launch_files", "main");
  EXPECT_EQ(files.json(), kl::Json::array({file}));
  EXPECT_EQ(w.call("kl_launch_apps", "main").json(), kl::Json::array({"halvoric"}));
}

}  // namespace

namespace {

// The device table is setup's; a destroyed window's devices go first of its clean-up
// steps, HID and MIDI alike, and another window's stay open.
TEST(SetupTest, ADestroyedWindowsDevicesGoFirst) {
  kltest::ShellWorld w;
  ASSERT_TRUE(kl::setup(w.shell, {}).ok());
  ASSERT_NE(w.shell.devices, nullptr);
  auto& devices = *w.shell.devices;
  // std::get throws if begin_open gave its other alternative, so a refused open ends the test
  // here.
  auto hid = std::get<kl::CloseFlag>(devices.hid->begin_open("hid:0001:0002:0", "main"));
  auto midi = std::get<kl::CloseFlag>(devices.midi->begin_open("midi:5120", "main"));
  auto other = std::get<kl::CloseFlag>(devices.midi->begin_open("midi:5121", "app-korvelin-1"));
  bool released_before = false;
  // Added after setup, so this step comes behind the one setup registered for devices. It notes
  // whether both close flags were already raised when its turn came.
  ASSERT_TRUE(w.shell.cleanup->add([&](const std::string&) { released_before = hid->load() && midi->load(); }));

  w.app.destroy("main");
  EXPECT_TRUE(released_before);
  EXPECT_EQ(std::get<std::string_view>(devices.hid->take("hid:0001:0002:0", "main")), kl::not_open_error);
  EXPECT_EQ(std::get<std::string_view>(devices.midi->take("midi:5120", "main")), kl::not_open_error);
  EXPECT_FALSE(other->load());
  EXPECT_TRUE(std::holds_alternative<std::vector<kl::MidiMessage>>(devices.midi->take("midi:5121", "app-korvelin-1")));
}

}  // namespace
