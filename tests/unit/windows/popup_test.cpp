/*
 * Exercises pop-up placement, download-name cleaning and the download flow against a fake
 * platform, with no real windows or dialogs. The placement test sets a fake window's geometry
 * directly and calls the function under test, while the later tests build a hub through the window
 * kit, let its page request a pop-up and then drive the callbacks stored in the windows' options.
 * Downloads cross from the blocking pool back to the fake's loop, so a result appears only after
 * that loop has been drained.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "files/grants.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_folder.hpp"
#include "windows/popups.hpp"
#include "windows/shell_window.hpp"

namespace {

using kl::platform::Monitor;
using kl::platform::Point;
using kl::platform::Size;

// The two screens share an edge at x = 1920, so together they reach x = 3200, but the right one
// ends at y = 1024 and the left at y = 1080. The limits in the cases below come from these edges.
const Monitor left_screen{"left", {0, 0}, {1920, 1080}, 1.0};
const Monitor right_screen{"right", {1920, 0}, {1280, 1024}, 1.0};
const Monitor far_left{"far-left", {-1280, 0}, {1280, 1024}, 1.0};

// A pop-up asked somewhere: where it ends up and its size.
TEST(PopupTest, KeptOnScreenOrMovedToTheHubsMonitor) {
  // With `none` no "main" window exists at all; with `monitor_unknown` it exists but is given no
  // monitor. Both must fall back to the primary, here the first in the list.
  enum class Hub { none, monitor_unknown, on_right, on_far_left };
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    Hub hub;
    Point at;
    Size size;
    Point now_at;
    Size now_size;
  };
  const std::vector<Monitor> two{left_screen, right_screen};
  // Centring adds half the spare room to the monitor's origin: 1920 + (1280 - 800) / 2 = 2160 and
  // (1024 - 600) / 2 = 212. For the odd size, 479 / 2 gives 239 and -1280 + 239 = -1041. A pop-up
  // stays put when at least 64 x 32 of it shows on a monitor, so one pixel less in either
  // direction moves it.
  const Case cases[] = {
      {"off every screen: centred on the hub's", two, Hub::on_right, {5000, 5000}, {800, 600}, {2160, 212}, {800, 600}},
      {"larger than the hub's: shrunk to it", two, Hub::on_right, {-9000, 40}, {3000, 2000}, {1920, 0}, {1280, 1024}},
      {"64 x 32 on a monitor: stays", two, Hub::on_right, {3200 - 64, 1024 - 32}, {800, 600}, {3136, 992}, {800, 600}},
      {"63 across: moved", two, Hub::on_right, {3200 - 63, 100}, {800, 600}, {2160, 212}, {800, 600}},
      {"31 down: moved", two, Hub::on_right, {100, 1080 - 31}, {800, 600}, {2160, 212}, {800, 600}},
      {"above the first: 32 down stays", two, Hub::none, {100, -600 + 32}, {800, 600}, {100, -568}, {800, 600}},
      {"no hub: the primary monitor", two, Hub::none, {5000, 5000}, {800, 600}, {560, 240}, {800, 600}},
      {"hub's monitor unknown: the primary",
       two,
       Hub::monitor_unknown,
       {5000, 5000},
       {800, 600},
       {560, 240},
       {800, 600}},
      {"odd room: halves toward zero",
       {left_screen, far_left},
       Hub::on_far_left,
       {5000, 0},
       {801, 601},
       {-1041, 211},
       {801, 601}},
      {"no monitors: left where it is", {}, Hub::monitor_unknown, {5000, 5000}, {800, 600}, {5000, 5000}, {800, 600}},
  };
  for (const auto& c : cases) {
    kltest::FakeApp app;
    app.monitor_list = c.monitors;
    if (c.hub != Hub::none) {
      (void)app.create_window({.label = "main"});
      if (c.hub == Hub::on_right) app.fake("main")->monitor = right_screen;
      if (c.hub == Hub::on_far_left) app.fake("main")->monitor = far_left;
    }
    (void)app.create_window({.label = "popup-9"});
    auto* popup = app.fake("popup-9");
    popup->position = c.at;
    popup->size = c.size;
    kl::keep_popup_on_screen(app, *popup);
    EXPECT_EQ(popup->position, c.now_at) << c.what;
    EXPECT_EQ(popup->size, c.now_size) << c.what;
  }
}

TEST(PopupTest, DownloadNamesAreCleaned) {
  // Slashes and control characters each become one underscore, while dots and valid UTF-8 stay.
  // The literal is split after \x01 because the following "b" would otherwise be read as part of
  // the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report.txt"},
      {"../etc/passwd", ".._etc_passwd"},
      {"a\x01"
       "b\tc\nd\x7f.txt",
       "a_b_c_d_.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},  // not text: the replacement character
      {"", ""},
  };
  for (const auto& [proposed, shown] : cases) EXPECT_EQ(kl::clean_download_name(proposed), shown) << proposed;
}

// A world of the hub window built by the window builder, its pop-up opened by its page.
struct PopupWorld {
  // Declaration order matters: the folder must exist before the grants path is built from it, and
  // `kit` is initialised from the members above it.
  kl::test::TempFolder dir;
  kltest::FakeApp app;
  kl::Runtime runtime{2, 2};
  kl::Grants grants{(dir / "grants.json").string()};
  kl::PopupState popups{std::nullopt, {}};
  kl::WindowKit kit{app, runtime, grants, popups, "/* flags */"};
  std::string popup;

  PopupWorld() {
    app.monitor_list = {left_screen, right_screen};
    auto hub = app.create_window(kl::build_shell_window(kit, "main", "korvelin://localhost/index.html", "Hub"));
    app.fake("main")->monitor = right_screen;
    // The number 41 identifies this request; a later test expects it back in the pop-up's options.
    kl::platform::NewWindowRequest request{"korvelin://localhost/block.html", true, 41};
    EXPECT_TRUE(app.fake("main")->options.callbacks.new_window(request));
    for (auto* w : app.windows())
      if (w->label().starts_with("popup-")) popup = w->label();
  }
  // Stopping in the destructor body comes before any member is destroyed, so the runtime is
  // stopped while the app, grants and folder still exist.
  ~PopupWorld() { runtime.stop(); }

  // Starts a download in a window and answers its Save panel with `chosen` (none: cancel);
  // the decision the download gets.
  std::optional<std::string> download(const std::string& label, std::vector<std::string> chosen) {
    app.dialog_answer = std::move(chosen);
    // The outer optional tells whether a decision arrived, the inner one whether it was a path or
    // a refusal.
    std::optional<std::optional<std::string>> decided;
    app.fake(label)->options.callbacks.download(
        {"blob:korvelin://localhost/1", "a/b\x01.txt", (dir / "Downloads").string()},
        [&](std::optional<std::string> to) { decided = to; });
    // The grant is written on the blocking pool, then the decision comes back to the loop.
    for (int i = 0; i < 500 && !decided; ++i) {
      // Each round runs what is queued on the loop, then sleeps 10 ms if still undecided, which
      // bounds the wait at about five seconds.
      app.drain();
      if (!decided) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(decided) << "the download was never decided";
    // A timeout also yields nullopt, just like a refusal; only the expectation above tells them
    // apart.
    return decided.value_or(std::nullopt);
  }
};

TEST(PopupTest, APopupHasNoBridgeAndIsKeptOnScreenWhenReadyToShow) {
  PopupWorld w;
  ASSERT_FALSE(w.popup.empty());
  auto* popup = w.app.fake(w.popup);
  EXPECT_EQ(popup->options.popup_request, 41u);
  EXPECT_EQ(popup->options.url, "about:blank");
  EXPECT_TRUE(popup->options.init_scripts.empty());
  EXPECT_FALSE(popup->options.callbacks.navigation);
  EXPECT_FALSE(popup->options.callbacks.new_window);
  EXPECT_FALSE(popup->options.callbacks.page_loaded);
  // WebKit applies the page's geometry, then the pop-up is about to show.
  popup->position = {5000, 5000};
  popup->size = {400, 300};
  ASSERT_TRUE(popup->options.callbacks.ready_to_show);
  popup->options.callbacks.ready_to_show();
  // The hub is on the right screen: (1280 - 400) / 2 = 440 and (1024 - 300) / 2 = 362.
  EXPECT_EQ(popup->position, (Point{1920 + 440, 362}));
}

TEST(PopupTest, DownloadPanelStartsInTheDownloadFolderAndGrantsOnlyTheChosenFile) {
  PopupWorld w;
  const auto grants_file = w.dir / "grants.json";
  const std::string chosen = (w.dir / "saved" / "b.txt").string();
  // Cancelled, in the hub and in its pop-up: refused, and nothing is granted or written.
  for (const auto& label : {std::string("main"), w.popup}) {
    EXPECT_EQ(w.download(label, {}), std::nullopt) << label;
    const auto& panel = w.app.dialogs.back();
    EXPECT_EQ(panel.kind, kl::platform::FileDialog::Kind::save);
    EXPECT_EQ(panel.title, "Save");
    EXPECT_EQ(panel.folder, (w.dir / "Downloads").string());
    // The helper proposes "a/b\x01.txt", so both the slash and the control character have been
    // replaced.
    EXPECT_EQ(panel.file_name, "a_b_.txt");
    EXPECT_TRUE(panel.filters.empty());
    EXPECT_EQ(panel.parent, label);
  }
  // Checked before the accepted download below, which adds a grant and creates the file.
  EXPECT_EQ(w.grants.snapshot(), kl::GrantList{});
  EXPECT_FALSE(std::filesystem::exists(grants_file));
  // Chosen in the pop-up's panel: granted and saved before the download goes there.
  EXPECT_EQ(w.download(w.popup, {chosen}), chosen);
  EXPECT_TRUE(kl::path_granted(w.grants, chosen));
  EXPECT_TRUE(std::filesystem::exists(grants_file));
}

}  // namespace
