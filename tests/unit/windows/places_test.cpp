#include "windows/places.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.hpp"
#include "support/fake_platform.hpp"
#include "support/file_writes.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"
#include "windows/popups.hpp"
#include "windows/suite.hpp"
#include "windows/window_state.hpp"

namespace {

using kl::Place;
using kl::platform::Monitor;

TEST(PlacesTest, OnScreenNeeds64AcrossAnd32Down) {
  const std::vector<Monitor> screens{{"a", {0, 0}, {1920, 1080}, 1.0}, {"b", {1920, 0}, {1280, 1024}, 1.0}};
  const std::pair<Place, bool> cases[] = {
      {{1920 - 64, 100, 800, 600, false}, true},  // exactly 64 across
      {{1920 - 63 + 1280, 100, 800, 600, false}, false},
      {{-800 + 64, 1080 - 32, 800, 600, false}, true},  // 64 across, 32 down
      {{-800 + 63, 100, 800, 600, false}, false},
      {{100, 1080 - 31, 800, 600, false}, false},
      {{5000, 5000, 800, 600, false}, false},
      {{2500, 500, 800, 600, false}, true},  // on the second monitor
  };
  for (const auto& [p, on] : cases) EXPECT_EQ(kl::place_on_screen(p, screens), on) << p.x << "," << p.y;
  EXPECT_FALSE(kl::place_on_screen({0, 0, 800, 600, false}, {}));
}

TEST(PlacesTest, ApplyKeepsTheMinimumSizeAndMaximizedCentres) {
  kl::platform::WindowOptions o;
  kl::apply_place(o, {100, 50, 800, 500, false});
  EXPECT_EQ(o.inner_size, (kl::platform::Size{960, 600}));
  EXPECT_EQ(o.position, (kl::platform::Point{100, 50}));
  kl::apply_place(o, {100, 50, 1600, 1000, true});
  EXPECT_TRUE(o.maximized);
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.position);
  EXPECT_EQ(o.inner_size, (kl::platform::Size{1600, 1000}));
}

TEST(PlacesTest, CurrentPlaceInLogicalUnitsAndMaximizedKeepsTheRecordedRectangle) {
  kltest::FakeWindow w({.label = "app-halvoric-1"});
  w.size = {2880, 1800};
  w.scale = 2.0;
  w.position = {-10, 20};
  EXPECT_EQ(kl::current_place(w, std::nullopt), (Place{-10, 20, 1440, 900, false}));
  w.is_maximized = true;
  EXPECT_EQ(kl::current_place(w, Place{1, 2, 3, 4, false}), (Place{1, 2, 3, 4, true}));
  EXPECT_EQ(kl::current_place(w, std::nullopt), (Place{-10, 20, 1440, 900, true}));
}

TEST(PlacesTest, FileRoundTripAndStrictReading) {
  kl::test::TempFolder dir;
  kl::Suite suite("", false, (dir / "data/places.json").string());
  suite.save_place("halvoric", {120, -80, 1440, 900, false});
  EXPECT_EQ(kl::read_file_text(*suite.places_path()),
            R"({"halvoric":{"x":120,"y":-80,"w":1440,"h":900,"maximized":false}})");
  EXPECT_EQ(kl::read_places(suite.places_path()).at("halvoric"), (Place{120, -80, 1440, 900, false}));
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":[1,2,3,4,true]})", true},
      {R"( {"a":{"x":1,"y":2,"w":3,"h":4,"maximized":false,"extra":[1]}} )", true},
      {R"({"a":{"x":1,"y":2,"w":3,"h":4}})", false},                     // no maximized
      {R"({"a":{"x":1,"y":2,"w":-3,"h":4,"maximized":false}})", false},  // negative width
      {R"({"a":{"x":4294967296,"y":2,"w":3,"h":4,"maximized":false}})", false},
      {R"({"a":{"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":false}})", false},
      {R"({"a":[1,2,3,4,true],"a":[1,2,3,4,true]})", false},
      {R"({"a":[1,2,3,4]})", false},
      {R"({"a":[1,2,3,4,true]} x)", false},
      {R"([])", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(kl::parse_places(text).has_value(), ok) << text;
}

TEST(WindowStateTest, SavesTheHubAndRestoresIt) {
  kl::test::TempFolder dir;
  auto path = std::optional<std::string>((dir / "config/.window-state.json").string());
  kltest::FakeWindow hub({.label = "main"});
  hub.position = {40, 30};
  hub.size = {1000, 700};
  EXPECT_FALSE(kl::saved_state_exists(path));
  kl::save_window_state(path, hub, kl::no_bound);
  EXPECT_TRUE(kl::saved_state_exists(path));
  hub.is_maximized = true;  // a maximized hub keeps the rectangle it comes back to
  hub.size = {1920, 1080};
  kl::save_window_state(path, hub, kl::no_bound);
  kltest::FakeWindow again({.label = "main"});
  kl::restore_window_state(path, again, kl::no_bound);
  EXPECT_EQ(again.position, (kl::platform::Point{40, 30}));
  EXPECT_EQ(again.size, (kl::platform::Size{1000, 700}));
  EXPECT_TRUE(again.is_maximized);
  kltest::FakeWindow app({.label = "app-halvoric-1"});
  kl::save_window_state(path, app, kl::no_bound);  // only the hub is kept
  EXPECT_FALSE(kl::read_saved_state(path, "app-halvoric-1"));
}

TEST(WindowStateTest, AHubThatCannotBeReadKeepsItsSavedRectangle) {
  kl::test::TempFolder dir;
  auto path = std::optional<std::string>((dir / ".window-state.json").string());
  kltest::FakeWindow hub({.label = "main"});
  hub.position = {40, 30};
  hub.size = {1000, 700};
  kl::save_window_state(path, hub, kl::no_bound);
  for (auto unreadable : {&kltest::FakeWindow::position_unreadable, &kltest::FakeWindow::size_unreadable}) {
    kltest::FakeWindow going({.label = "main"});
    going.position = {0, 0};
    going.size = {1, 1};
    going.*unreadable = true;
    kl::save_window_state(path, going, kl::no_bound);
    auto saved = kl::read_saved_state(path, "main");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->position, (kl::platform::Point{40, 30}));
    EXPECT_EQ(saved->size, (kl::platform::Size{1000, 700}));
  }
}

TEST(WindowStateTest, ADragSavesOnceItHasSettled) {
  kltest::ShellWorld w;
  kltest::FileWrites writes(w.dir / "config", ".window-state.json");
  auto path = std::optional<std::string>((w.dir / "config/.window-state.json").string());
  (void)w.app.create_window({.label = "main"});
  // A drag: a move event every 20 ms, each well inside the quiet spell of the one before.
  for (int x = 0; x < 20; ++x) {
    w.app.fake("main")->position = {x, 5};
    kl::hub_moved_or_resized(w.app, w.runtime, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.app.drain();
  }
  // Only the last event's timer saves; it posts the save to the event loop.
  for (int i = 0; i < 100 && writes.count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.app.drain();
  }
  // Time for any other save still on its way to arrive.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.app.drain();
  }
  EXPECT_EQ(writes.count(), 1);
  auto saved = kl::read_saved_state(path, "main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->position, (kl::platform::Point{19, 5}));
}

TEST(WindowBoundTest, TheLargestMonitorsWorkAreaAndNeverBelowTheMinimum) {
  using kl::platform::Size;
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    Size logical, physical;
  };
  const Case cases[] = {
      {"no monitor", {}, {960, 600}, {960, 600}},
      {"a panel at the top", {{"a", {0, 0}, {1920, 1080}, 1.0, {{0, 40}, {1920, 1040}}}}, {1920, 1040}, {1920, 1040}},
      {"work area unknown", {{"a", {0, 0}, {1280, 1024}, 1.0}}, {1280, 1024}, {1280, 1024}},
      {"scale 2", {{"a", {0, 0}, {3840, 2160}, 2.0, {{0, 0}, {3840, 2100}}}}, {1920, 1050}, {3840, 2100}},
      {"smaller than the minimum", {{"a", {0, 0}, {800, 500}, 1.0}}, {960, 600}, {960, 600}},
      {"smaller at scale 2", {{"a", {0, 0}, {1600, 1000}, 2.0}}, {960, 600}, {1920, 1200}},
      {"the larger of two",
       {{"a", {0, 0}, {1280, 1024}, 1.0}, {"b", {1280, 0}, {2560, 1440}, 1.0, {{1280, 0}, {2560, 1400}}}},
       {2560, 1400},
       {2560, 1400}},
  };
  for (const auto& c : cases) {
    auto bound = kl::largest_window(c.monitors);
    EXPECT_EQ(bound.logical, c.logical) << c.name;
    EXPECT_EQ(bound.physical, c.physical) << c.name;
  }
}

TEST(WindowBoundTest, HugePlacesAreHeldWhenReadAndWhenSaved) {
  const std::pair<Place, Place> cases[] = {
      {{10, 20, 20000, 20000, false}, {10, 20, 1920, 1040, false}},
      {{-5, 0, 4294967295u, 4294967295u, true}, {-5, 0, 1920, 1040, true}},
      {{0, 0, 20000, 700, false}, {0, 0, 1920, 700, false}},
      {{0, 0, 1920, 1040, false}, {0, 0, 1920, 1040, false}},
      {{0, 0, 800, 500, false}, {0, 0, 800, 500, false}},  // the minimum is the window's to keep
  };
  const kl::platform::Size largest{1920, 1040};
  for (const auto& [stored, held] : cases) {
    SCOPED_TRACE(kl::places_json({{"a", stored}}));
    kl::test::TempFolder dir;
    auto path = dir.write("places.json", kl::places_json({{"a", stored}})).string();
    kl::Suite read("", false, path, largest);
    EXPECT_EQ(read.place("a"), held);

    kl::Suite saved("", false, (dir / "other/places.json").string(), largest);
    saved.record_place("b", stored);
    EXPECT_EQ(saved.place("b"), held);
    saved.save_place("a", stored);
    EXPECT_EQ(kl::read_places(saved.places_path()), (std::map<std::string, Place>{{"a", held}, {"b", held}}));
  }
}

TEST(WindowBoundTest, HugeHubSizesAreHeldWhenReadAndWhenSaved) {
  const kl::platform::Size largest{1920, 1040};
  struct Case {
    const char* name;
    const char* stored;      // .window-state.json before
    kl::platform::Size now;  // the hub's size when saved
    bool maximized;
    kl::platform::Size restored, saved;
  };
  const Case cases[] = {
      {"huge saved size",
       R"({"main":{"x":0,"y":0,"width":20000,"height":20000}})",
       {1000, 700},
       false,
       {1920, 1040},
       {1000, 700}},
      {"huge saved size kept by a maximized hub",
       R"({"main":{"x":0,"y":0,"width":20000,"height":900}})",
       {1920, 1040},
       true,
       {1920, 900},
       {1920, 900}},
      {"a hub larger than the screens",
       R"({"main":{"x":0,"y":0,"width":1000,"height":700}})",
       {30000, 30000},
       false,
       {1000, 700},
       {1920, 1040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kl::test::TempFolder dir;
    auto path = std::optional<std::string>(dir.write(".window-state.json", c.stored).string());
    kltest::FakeWindow hub({.label = "main"});
    kl::restore_window_state(path, hub, largest);
    EXPECT_EQ(hub.size, c.restored);
    hub.size = c.now;
    hub.is_maximized = c.maximized;
    kl::save_window_state(path, hub, largest);
    EXPECT_EQ(kl::read_saved_state(path, "main")->size, c.saved);
  }
}

// One bad entry makes a state file unusable, and its defaults stand; the shell's next write
// holds only what the shell has then. The file as it was stays beside it, once, with a word
// on standard error.
TEST(StateFilesTest, AFileThatCouldNotBeUsedIsKeptBeforeItIsWrittenAnew) {
  const std::string good_place = R"({"x":1,"y":2,"w":800,"h":600,"maximized":false})";
  struct Case {
    const char* why;
    std::string name, planted;
    // Reads the file as the shell does at start, then writes it twice as the shell would.
    std::function<void(const std::string& path)> read_and_write;
    std::string kept;  // "" when nothing may be kept aside
  };
  auto places = [](const std::string& path) {
    kl::Suite suite("", true, path, kl::no_bound);
    suite.save_place("main", {5, 5, 800, 600, false});
    suite.save_place("main", {6, 6, 800, 600, false});
  };
  auto popups = [](const std::string& path) {
    auto state = kl::read_popup_places(path);
    kl::save_popup_places(*state);
    kl::save_popup_places(*state);
  };
  auto window_state = [](const std::string& path) {
    (void)kl::saved_state_exists(path);
    kltest::FakeWindow hub({.label = "main"});
    kl::save_window_state(path, hub, kl::no_bound);
    kl::save_window_state(path, hub, kl::no_bound);
  };
  const std::string bad_places =
      R"({"studio":)" + good_place + R"(,"halvoric":)" + good_place + R"(,"broken":{"x":"one"}})";
  const std::string bad_window = R"({"main":{"x":5},"other":{"x":)";  // torn
  const std::string big(kl::settings_file_max_bytes + 1, '\n');
  const Case cases[] = {
      {"places.json with one bad place", "places.json", bad_places, places, bad_places},
      {"places.json all good", "places.json", R"({"studio":)" + good_place + "}", places, ""},
      {"no places.json yet", "places.json", "", places, ""},
      {"pop-up places past the size limit", "popup-windows.txt", big, popups, big},
      {"pop-up places with a line to skip", "popup-windows.txt", "rect\tk\t1\n", popups, ""},
      {"window state cut short", ".window-state.json", bad_window, window_state, bad_window},
      {"window state of the wrong shape", ".window-state.json", "[1]", window_state, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    kl::test::TempFolder dir;
    const std::string path = (dir / c.name).string();
    if (!c.planted.empty()) kl::test::write_text(path, c.planted);
    testing::internal::CaptureStderr();
    c.read_and_write(path);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string kept = path + ".unreadable";
    const std::string line = "korvelin: " + path + " is kept as " + kept + " before the shell writes it anew\n";
    std::size_t lines = 0;
    for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++lines;
    if (c.kept.empty()) {
      EXPECT_FALSE(std::filesystem::exists(kept));
      EXPECT_EQ(lines, 0u) << said;
    } else {
      EXPECT_EQ(kl::test::read_text(kept), c.kept);
      EXPECT_EQ(lines, 1u) << said;
    }
    EXPECT_NE(kl::test::read_text(path), c.planted) << "written anew";
  }
}

}  // namespace
