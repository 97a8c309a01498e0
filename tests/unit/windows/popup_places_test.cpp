#include "windows/popups.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/setup.hpp"
#include "core/startlog.hpp"
#include "support/fake_platform.hpp"
#include "support/file_writes.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_folder.hpp"
#include "windows/app_windows.hpp"
#include "windows/places.hpp"
#include "windows/shell_window.hpp"

namespace kl {
void PrintTo(const PopupPlace& p, std::ostream* out) {
  *out << p.key << " " << p.x << "," << p.y << " " << p.w << "x" << p.h << " @" << p.scale;
}
}  // namespace kl

namespace {

using kl::PopupMemory;
using kl::PopupPlace;
using kl::platform::Point;
using kl::platform::Size;

const std::string comment(kl::popup_file_comment);

std::string stages_text() {
  std::string out;
  for (const auto& m : kl::startlog_marks()) out += m.stage + "\n";
  return out;
}

std::string rect(const std::string& key, int x, int y, unsigned w, unsigned h, unsigned scale) {
  return "rect\t" + key + "\t" + std::to_string(x) + "\t" + std::to_string(y) + "\t" + std::to_string(w) + "\t" +
         std::to_string(h) + "\t" + std::to_string(scale) + "\n";
}

TEST(PopupPlacesTest, PlaceKeys) {
  const std::string long_title(200, 'b');
  std::string wide_title;  // 200 characters of two bytes each
  for (int i = 0; i < 200; ++i) wide_title += "\xc3\xa9";
  std::string wide_key = "studio|";
  for (int i = 0; i < 89; ++i) wide_key += "\xc3\xa9";
  struct Case {
    const char* why;
    std::string opener, title;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"the hub's app part", "main", "Layers", "studio|Layers"},
      {"an app window's slug", "app-halvoric-2", "Layers", "halvoric|Layers"},
      {"any other label", "popup-4", "Layers", "app|Layers"},
      {"the sign-in window", "account", "Layers", "app|Layers"},
      {"about:blank names no block", "main", "about:blank", std::nullopt},
      {"about:blank once trimmed", "main", " \tabout:blank\n", std::nullopt},
      {"blanks and controls only", "main", "  \t\x01\x7f \x1f", std::nullopt},
      {"C1 controls only", "main", "\xc2\x85\xc2\x9f", std::nullopt},
      {"tabs and controls removed", "main", "La\tyers\x01\n", "studio|Layers"},
      {"trimmed of blanks, inner ones kept", "main", " \xc2\xa0Tool  box\xe3\x80\x80 ", "studio|Tool  box"},
      {"C1 controls removed", "main",
       "Lay\xc2\x85"
       "ers",
       "studio|Layers"},
      {"not UTF-8: the replacement character", "main", "a\xff", "studio|a\xef\xbf\xbd"},
      {"200 characters: 96 in all", "main", long_title, "studio|" + std::string(89, 'b')},
      {"characters, not bytes", "main", wide_title, wide_key},
      {"an empty title", "main", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::place_key(c.opener, c.title), c.key) << c.why;
}

TEST(PopupPlacesTest, ReadingTheFile) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += rect("k" + std::to_string(i), i, 0, 800, 600, 1000);
  std::vector<PopupPlace> kept;
  for (int i = 49; i <= 96; ++i) kept.push_back({"k" + std::to_string(i), i, 0, 800, 600, 1000});
  std::string many_restores;
  std::vector<std::string> newest;
  for (int i = 1; i <= 100; ++i) {
    many_restores += "restore\tstudio|" + std::to_string(i) + "\n";
    if (i > 4) newest.push_back("studio|" + std::to_string(i));
  }
  const PopupPlace good{"studio|Layers", 10, -20, 800, 600, 2000};
  struct Case {
    const char* why;
    std::string text;
    PopupMemory read;
  };
  const Case cases[] = {
      {"comment, place and restore key",
       comment + "\n" + rect("studio|Layers", 10, -20, 800, 600, 2000) + "restore\thalvoric|Notes\n",
       {{good}, {"halvoric|Notes"}}},
      {"a negative width",
       "rect\tk\t1\t2\t-3\t4\t1000\n" + rect("studio|Layers", 10, -20, 800, 600, 2000),
       {{good}, {}}},
      {"six fields", "rect\tk\t1\t2\t3\t4\n", {}},
      {"eight fields", "rect\tk\t1\t2\t3\t4\t5\t6\n", {}},
      {"'+' signs", "rect\tk\t+1\t-2\t+3\t+4\t+1000\n", {{{"k", 1, -2, 3, 4, 1000}}, {}}},
      {"a sign alone, two signs, blanks",
       "rect\tk\t+\t2\t3\t4\t5\nrect\tk\t1\t+-2\t3\t4\t5\nrect\tk\t1\t2\t 3\t4\t5\n",
       {}},
      {"'-' for a size", "rect\tk\t1\t2\t3\t-0\t1000\n", {}},
      {"beyond 32 bits", "rect\tk\t2147483648\t2\t3\t4\t5\nrect\tk\t1\t2\t4294967296\t4\t5\n", {}},
      {"32-bit ends",
       "rect\tk\t-2147483648\t2147483647\t4294967295\t0\t0\n",
       {{{"k", -2147483647 - 1, 2147483647, 4294967295u, 0, 0}}, {}}},
      {"CRLF line ends",
       "restore\ta|b\r\n" + std::string("rect\tk\t1\t2\t3\t4\t1000\r\n"),
       {{{"k", 1, 2, 3, 4, 1000}}, {"a|b"}}},
      {"restore with three fields", "restore\ta\tb\n", {}},
      {"a restore key without '|'", "restore\thalvoric\n", {{}, {"halvoric"}}},
      {"100 valid rect lines: the 49th to the 96th", hundred, {kept, {}}},
      {"more restore keys than the bound: the newest", many_restores, {{}, newest}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_popup_places(c.text), c.read) << c.why;

  kl::test::TempFolder dir;
  EXPECT_EQ(kl::read_popup_places((dir / "missing.txt").string())->memory(), PopupMemory{});
  EXPECT_EQ(kl::read_popup_places(dir.write("p.txt", "restore\ta|b\n").string())->memory(), (PopupMemory{{}, {"a|b"}}));
  EXPECT_FALSE(kl::read_popup_places(std::nullopt)->path());
}

TEST(PopupPlacesTest, TheFileIsWrittenWholeAndNoTemporaryFileStays) {
  kl::test::TempFolder dir;
  const auto file = dir / "data" / kl::popup_file_name;
  // A temporary file left by a writer that died before its rename does not stop this one.
  dir.write("data/popup-windows.tmp", "half");
  kl::PopupState state(file.string(), {{{"studio|Layers", -10, 20, 800, 600, 2000}, {"app|x", 0, 0, 1, 2, 0}},
                                       {"halvoric|Notes", "korvelin"}});
  kl::save_popup_places(state);
  EXPECT_EQ(kl::test::read_text(file), comment +
                                           "\n"
                                           "rect\tstudio|Layers\t-10\t20\t800\t600\t2000\n"
                                           "rect\tapp|x\t0\t0\t1\t2\t0\n"
                                           "restore\thalvoric|Notes\n"
                                           "restore\tkorvelin\n");
  EXPECT_EQ(kl::test::names_in(dir / "data"), std::vector<std::string>{"popup-windows.txt"});
  EXPECT_EQ(kl::parse_popup_places(kl::test::read_text(file)), state.memory());

  kl::PopupState nowhere(std::nullopt, state.memory());
  kl::save_popup_places(nowhere);
  EXPECT_EQ(kl::test::names_in(dir / "data"), std::vector<std::string>{"popup-windows.txt"});
}

// A pop-up that `opener`'s page opened, through the window builder's callback, where the
// system put it.
kltest::FakeWindow* open_popup(kltest::FakeApp& app, const std::string& opener) {
  static std::uint64_t request = 1;
  std::vector<std::string> before;
  for (auto* w : app.windows()) before.push_back(w->label());
  EXPECT_TRUE(app.fake(opener)->options.callbacks.new_window({"korvelin://localhost/block.html", true, request++}));
  for (auto* w : app.windows())
    if (std::find(before.begin(), before.end(), w->label()) == before.end()) {
      auto* popup = app.fake(w->label());
      popup->position = {40, 50};
      popup->size = {300, 200};
      return popup;
    }
  ADD_FAILURE() << "no pop-up";
  return nullptr;
}

// An opener window and the pop-ups its page opens, as the window builder makes them.
struct PopupPlacesWorld {
  kl::test::TempFolder dir;
  kltest::FakeApp app;
  kl::Runtime runtime{2, 2};
  kl::Grants grants{(dir / "grants.json").string()};
  std::filesystem::path file = dir / "data" / kl::popup_file_name;
  std::unique_ptr<kl::PopupState> popups;
  std::unique_ptr<kl::WindowKit> kit;

  explicit PopupPlacesWorld(const std::string& stored = "") {
    kl::startlog_reset_for_tests();
    if (!stored.empty()) dir.write("data/popup-windows.txt", stored);
    popups = kl::read_popup_places(file.string());
    kit = std::make_unique<kl::WindowKit>(kl::WindowKit{app, runtime, grants, *popups, "/* flags */"});
    opener("main");
  }
  ~PopupPlacesWorld() {
    runtime.stop();
    kl::startlog_reset_for_tests();
  }
  void opener(const std::string& label) {
    (void)app.create_window(kl::build_shell_window(*kit, label, "korvelin://localhost/index.html", label));
  }
  kltest::FakeWindow* popup_of(const std::string& opener) { return open_popup(app, opener); }
  static void title(kltest::FakeWindow* popup, const std::string& t) { popup->options.callbacks.title_changed(t); }
};

TEST(PopupPlacesTest, APopupIsRecordedWithItsOpenerAndApp) {
  PopupPlacesWorld w;
  w.opener("app-halvoric-3");
  auto* popup = w.popup_of("app-halvoric-3");
  EXPECT_EQ(w.popups->entry(popup->label()), (kl::PopupEntry{"app-halvoric-3", "halvoric", std::nullopt}));
  EXPECT_NE(stages_text().find("pop-up window " + popup->label() + " opened by window app-halvoric-3"),
            std::string::npos);
}

TEST(PopupPlacesTest, ATitlePutsAPopupBackWhereItsKeyWas) {
  const std::string stored =
      rect("studio|Layers", 300, 200, 800, 600, 1000) + rect("studio|Gone", 5000, 5000, 800, 600, 1000) +
      rect("studio|Zero", 100, 100, 640, 480, 0) + rect("studio|Twice", 100, 100, 1600, 1200, 2000) +
      rect("studio|Wide", 100, 100, 5000, 600, 1000) + rect("studio|Huge", 100, 100, 2147483647, 2147483647, 1000) +
      rect("studio|Half", 100, 100, 2147483647, 2147483647, 500);
  struct Case {
    const char* why;
    std::string title;
    Point at;
    Size size;
    std::string mark;  // after the label; empty: none
  };
  const Case cases[] = {
      {"its place", "Layers", {300, 200}, {800, 600}, " put back where it was"},
      {"a stored scale of 0 counts as 1", "Zero", {100, 100}, {640, 480}, " put back where it was"},
      {"kept at scale 2, shown at scale 1", "Twice", {100, 100}, {800, 600}, " put back where it was"},
      // The fake's one screen has a work area of 1920 x 1040.
      {"wider than the largest screen", "Wide", {100, 100}, {1920, 600}, " put back where it was"},
      {"the largest size the screen check lets through", "Huge", {100, 100}, {1920, 1040}, " put back where it was"},
      {"kept at scale 0.5: twice that, past what an int holds",
       "Half",
       {100, 100},
       {1920, 1040},
       " put back where it was"},
      {"off every monitor", "Gone", {40, 50}, {300, 200}, ": its last screen is gone, left where the system put it"},
      {"no place for the key", "Other", {40, 50}, {300, 200}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PopupPlacesWorld w(stored);
    auto* popup = w.popup_of("main");
    PopupPlacesWorld::title(popup, c.title);
    EXPECT_EQ(popup->title(), c.title);
    EXPECT_EQ(popup->position, c.at);
    EXPECT_EQ(popup->size, c.size);
    const auto stages = stages_text();
    EXPECT_EQ(stages.find("pop-up window " + popup->label() + c.mark + "\n") != std::string::npos, !c.mark.empty());
  }
}

TEST(PopupPlacesTest, OnlyTheFirstKeyMovesAPopupAndALaterOneLeavesTheRestoreList) {
  PopupPlacesWorld w(rect("studio|Layers", 300, 200, 800, 600, 1000) + rect("studio|Tools", 600, 400, 900, 700, 1000) +
                     "restore\tstudio|Tools\nrestore\thalvoric|Tools\nrestore\tstudio|Tools\n");
  auto* popup = w.popup_of("main");
  PopupPlacesWorld::title(popup, "");  // nothing at all
  EXPECT_EQ(popup->title(), "");
  EXPECT_EQ(w.popups->entry(popup->label()), (kl::PopupEntry{"main", "studio", std::nullopt}));
  PopupPlacesWorld::title(popup, "about:blank");
  EXPECT_EQ(popup->position, (Point{40, 50}));
  PopupPlacesWorld::title(popup, "Layers");
  EXPECT_EQ(popup->position, (Point{300, 200}));
  popup->position = {10, 10};
  PopupPlacesWorld::title(popup, "Tools");
  EXPECT_EQ(popup->position, (Point{10, 10}));
  EXPECT_EQ(popup->title(), "Tools");
  EXPECT_EQ(w.popups->entry(popup->label()), (kl::PopupEntry{"main", "studio", "studio|Tools"}));
  EXPECT_EQ(w.popups->memory().restore, std::vector<std::string>{"halvoric|Tools"});
  // Its place is recorded under the latest key.
  popup->options.callbacks.moved_or_resized();
  EXPECT_EQ(w.popups->memory().places.back(), (PopupPlace{"studio|Tools", 10, 10, 800, 600, 1000}));
}

TEST(PopupPlacesTest, MovesRecordOnePlacePerKeyAndAtMost48) {
  std::string full;
  for (int i = 1; i <= 48; ++i) full += rect("studio|" + std::to_string(i), i, 0, 100, 100, 1000);
  PopupPlacesWorld w(full);
  auto* untitled = w.popup_of("main");
  untitled->options.callbacks.moved_or_resized();
  EXPECT_EQ(w.popups->memory().places.size(), 48u);

  auto* popup = w.popup_of("main");
  PopupPlacesWorld::title(popup, "New");
  struct Move {
    const char* why;
    Point at;
    Size size;
    double scale;
    bool position_unreadable, size_unreadable, scale_unreadable;
    std::optional<PopupPlace> last;  // none: nothing recorded
  };
  const Move moves[] = {
      {"a new key pushes the oldest out",
       {5, 6},
       {700, 500},
       1.5,
       false,
       false,
       false,
       PopupPlace{"studio|New", 5, 6, 700, 500, 1500}},
      {"the same key replaces its place",
       {7, 8},
       {701, 501},
       2.0,
       false,
       false,
       false,
       PopupPlace{"studio|New", 7, 8, 701, 501, 2000}},
      {"halves away from zero",
       {7, 8},
       {701, 501},
       1.0005,
       false,
       false,
       false,
       PopupPlace{"studio|New", 7, 8, 701, 501, 1001}},
      {"an unreadable scale counts as 1",
       {9, 9},
       {702, 502},
       2.0,
       false,
       false,
       true,
       PopupPlace{"studio|New", 9, 9, 702, 502, 1000}},
      {"an unreadable position records nothing", {1, 1}, {1, 1}, 1.0, true, false, false, std::nullopt},
      {"an unreadable size records nothing", {1, 1}, {1, 1}, 1.0, false, true, false, std::nullopt},
  };
  PopupPlace last;
  for (const auto& m : moves) {
    SCOPED_TRACE(m.why);
    popup->position = m.at;
    popup->size = m.size;
    popup->scale = m.scale;
    popup->position_unreadable = m.position_unreadable;
    popup->size_unreadable = m.size_unreadable;
    popup->scale_unreadable = m.scale_unreadable;
    popup->options.callbacks.moved_or_resized();
    if (m.last) last = *m.last;
    auto places = w.popups->memory().places;
    ASSERT_EQ(places.size(), 48u);
    EXPECT_EQ(places.front().key, "studio|2");
    EXPECT_EQ(places.back(), last);
  }
  EXPECT_TRUE(kl::test::names_in(w.dir / "data").size() == 1) << "moves write no file";
}

TEST(PopupPlacesTest, ACloseForgetsThePopupAndWritesTheFileTwice) {
  PopupPlacesWorld w;
  auto* popup = w.popup_of("main");
  PopupPlacesWorld::title(popup, "Layers");
  popup->options.callbacks.moved_or_resized();
  const auto label = popup->label();
  kltest::FileWrites writes(w.dir / "data", kl::popup_file_name);
  popup->options.callbacks.close_requested();
  EXPECT_FALSE(w.popups->entry(label));
  EXPECT_EQ(writes.count(), 1);
  w.app.destroy(label);
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(kl::test::read_text(w.file), comment + "\n" + rect("studio|Layers", 40, 50, 300, 200, 1000));
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PopupPlacesTest, AnOpenerClosingKeepsItsKeyedPopupsForItsAppsNextStart) {
  kltest::ShellWorld w;
  w.minimal_states(true);
  const auto file = w.shell.popups->path().value();
  auto built = [&](const std::string& label) {
    return kl::build_shell_window(*w.shell.windows, label, "korvelin://localhost/index.html", label);
  };
  (void)w.app.create_window(built("main"));
  auto options = built("app-halvoric-1");
  kl::attach_app_window_events(*w.shell.app_windows, options.callbacks, "app-halvoric-1", "halvoric");
  (void)w.app.create_window(std::move(options));

  std::vector<kltest::FakeWindow*> blocks;
  for (const char* title : {"A", "B", "C", ""}) {
    blocks.push_back(open_popup(w.app, "app-halvoric-1"));
    blocks.back()->options.callbacks.title_changed(title);
  }
  auto* hubs = open_popup(w.app, "main");
  hubs->options.callbacks.title_changed("H");
  std::vector<std::string> file_at_close;
  for (auto* popup : blocks)
    popup->on_close = [&](kltest::FakeWindow&) { file_at_close.push_back(kl::test::read_text(file)); };

  w.app.fake("app-halvoric-1")->options.callbacks.close_requested();
  ASSERT_EQ(file_at_close.size(), 4u);
  for (const auto& text : file_at_close) {
    EXPECT_EQ(sorted(kl::parse_popup_places(text).restore),
              (std::vector<std::string>{"halvoric|A", "halvoric|B", "halvoric|C"}));
    EXPECT_EQ(text, kl::popup_places_text(w.shell.popups->memory()));
  }
  EXPECT_FALSE(hubs->closed);
  // Their own close events forget them.
  for (auto* popup : blocks) {
    const auto label = popup->label();
    popup->options.callbacks.close_requested();
    w.app.destroy(label);
    EXPECT_FALSE(w.shell.popups->entry(label));
  }

  EXPECT_EQ(w.call("kl_popup_restore", "main").json(), kl::Json::array());
  EXPECT_EQ(sorted(w.call("kl_popup_restore", "app-halvoric-7").json().get<std::vector<std::string>>()),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(w.call("kl_popup_restore", "app-halvoric-7").json(), kl::Json::array());
  EXPECT_EQ(kl::test::read_text(file), comment + "\n");
}

TEST(PopupPlacesTest, RestoreKeysGoToTheirAppOnce) {
  kl::PopupState state(std::nullopt, {{}, {"halvoric", "studio|X", "halvoric|Y|Z", "halvoricx|W", "studio|"}});
  EXPECT_EQ(kl::popup_restore(state, "app-halvoric-2"), (std::vector<std::string>{"", "Y|Z"}));
  EXPECT_EQ(kl::popup_restore(state, "app-halvoric-2"), std::vector<std::string>{});
  EXPECT_EQ(kl::popup_restore(state, "popup-3"), std::vector<std::string>{});
  EXPECT_EQ(state.memory().restore, (std::vector<std::string>{"studio|X", "halvoricx|W", "studio|"}));
  EXPECT_EQ(kl::popup_restore(state, "main"), (std::vector<std::string>{"X", ""}));
}

TEST(PopupPlacesTest, TheRestoreListKeepsTheNewestKeys) {
  std::vector<std::string> full;
  for (int i = 0; i < 96; ++i) full.push_back("studio|" + std::to_string(i));
  kl::PopupState state(std::nullopt, {{}, full});
  state.opened("popup-1", {"app-halvoric-1", "halvoric", "halvoric|New"});
  state.opened("popup-2", {"app-halvoric-1", "halvoric", "studio|5"});  // already in the list
  EXPECT_EQ(sorted(state.keep_out_of("app-halvoric-1")), (std::vector<std::string>{"popup-1", "popup-2"}));
  auto restore = state.memory().restore;
  ASSERT_EQ(restore.size(), 96u);
  EXPECT_EQ(restore.front(), "studio|1");
  EXPECT_EQ(restore.back(), "halvoric|New");
}

// The hub in a setup of its own, portable or not.
struct HubWorld : kltest::ShellWorld {
  explicit HubWorld(bool portable) {
    if (portable) kl::set_portable_folder((dir / "portable/data").string());
    EXPECT_TRUE(kl::setup(shell, {}).ok());
  }
  kltest::FakeWindow& hub() { return *app.fake("main"); }
};

TEST(PopupPlacesTest, TheHubsCloseRemembersItsPopups) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "installed");
    HubWorld w(portable);
    ASSERT_EQ(w.shell.popups->path(), kl::data_path(kl::popup_file_name));
    auto* popup = open_popup(w.app, "main");
    popup->options.callbacks.title_changed("Layers");
    w.hub().options.callbacks.close_requested();
    EXPECT_TRUE(popup->closed);
    EXPECT_EQ(kl::test::read_text(*w.shell.popups->path()), comment + "\nrestore\tstudio|Layers\n");
  }
}

TEST(PlacesTest, APortableHubWritesItsPlaceAgainWhenGone) {
  HubWorld w(true);
  const auto places = w.dir / "portable/data/places.json";
  w.hub().position = {100, 80};
  w.hub().size = {1200, 800};
  w.hub().options.callbacks.moved_or_resized();
  w.hub().options.callbacks.close_requested();
  ASSERT_TRUE(std::filesystem::remove(places));
  w.app.destroy("main");
  EXPECT_EQ(kl::read_places(places.string()),
            (std::map<std::string, kl::Place>{{"main", {100, 80, 1200, 800, false}}}));
}

TEST(PlacesTest, AWindowThatCannotBeReadKeepsItsRecordedPlace) {
  struct Case {
    const char* why;
    bool position, size, scale;
    std::optional<kl::Place> now;
  };
  const Case cases[] = {
      {"readable", false, false, false, kl::Place{100, 80, 600, 400, false}},
      {"no position", true, false, false, std::nullopt},
      {"no size", false, true, false, std::nullopt},
      {"no scale: 1", false, false, true, kl::Place{100, 80, 1200, 800, false}},
  };
  const kl::Place recorded{1, 2, 1000, 700, false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    HubWorld w(true);
    w.shell.suite->record_place("main", recorded);
    auto& hub = w.hub();
    hub.position = {100, 80};
    hub.size = {1200, 800};
    hub.scale = 2.0;
    hub.position_unreadable = c.position;
    hub.size_unreadable = c.size;
    hub.scale_unreadable = c.scale;
    EXPECT_EQ(kl::current_place(hub, recorded), c.now);
    hub.options.callbacks.moved_or_resized();
    EXPECT_EQ(w.shell.suite->place("main"), c.now.value_or(recorded));
    hub.options.callbacks.close_requested();
    w.app.destroy("main");
    EXPECT_EQ(kl::read_places(w.shell.suite->places_path()).at("main"), c.now.value_or(recorded));
  }
}

}  // namespace
