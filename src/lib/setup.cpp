/*
 * Builds the shell's states and then the main window, in an order where later steps use earlier
 * ones: site root, config, suite, site, grants and launch queues come before the launch arguments,
 * and all of them before the window. The hub's position is kept in one of two ways: a portable
 * copy uses the suite's places table, any other copy a window-state file. Only a failed window
 * creation makes setup fail.
 */
#include "lib/setup.hpp"

#include "files/grants.hpp"
#include "lib/config.hpp"
#include "lib/shell.hpp"
#include "lib/startlog.hpp"
#include "links/queues.hpp"
#include "platform/app.hpp"
#include "protocol/site.hpp"
#include "windows/places.hpp"
#include "windows/shell_window.hpp"
#include "windows/suite.hpp"
#include "windows/window_state.hpp"

namespace kl {

namespace {

void attach_hub_handlers(Shell& shell, platform::WindowOptions& o, bool portable) {
  auto& app = shell.app;
  // The callbacks hold their own shared_ptr to the suite, so the table and its lock live as long
  // as the window keeps them; the app is held by reference.
  auto suite = shell.suite;
  if (portable) {
    // A portable copy keeps the hub's place in places.json, like an app's.
    o.callbacks.moved_or_resized = [&app, suite] {
      auto* hub = app.window("main");
      if (!hub) return;
      std::lock_guard guard(suite->places_lock);
      auto it = suite->places.find("main");
      auto recorded = it == suite->places.end() ? std::nullopt : std::optional<Place>(it->second);
      // When no place can be read, the earlier entry stays. The recorded place is passed in so
      // that current_place can take it into account.
      if (auto p = current_place(*hub, recorded)) suite->places["main"] = *p;
    };
    o.callbacks.close_requested = [&app, suite] {
      auto* hub = app.window("main");
      if (!hub) return;
      std::optional<Place> recorded;
      {
        // The lock covers only the copy and is released before save_places runs.
        std::lock_guard guard(suite->places_lock);
        if (auto it = suite->places.find("main"); it != suite->places.end()) recorded = it->second;
      }
      if (auto p = current_place(*hub, recorded)) save_places(*suite, "main", *p);
    };
  } else {
    auto state_path = window_state_path();
    o.callbacks.moved_or_resized = [&shell, state_path] { hub_moved_or_resized(shell, state_path); };
    o.callbacks.close_requested = [&app, state_path] {
      if (auto* hub = app.window("main")) save_window_state(state_path, *hub);
    };
  }
  o.callbacks.files_dropped = [&shell](const std::vector<std::string>& paths) {
    hand_over_launch_files(shell, paths);
  };
}

}  // namespace

Status setup(Shell& shell, const SetupInputs& inputs) {
  // The log opens before the first mark; with no app-data path, setup goes on without opening it.
  if (auto log = data_path("startup.log")) startlog_open(*log);
  startlog_mark("setup: begin (the app-data folder is known)");

  shell.site_root = find_site_root();
  ShellConfig config = read_shell_config(shell.site_root);
  const bool portable = portable_folder().has_value();

  auto suite = std::make_shared<Suite>();
  suite->site_root = shell.site_root;
  suite->suite = config.suite;
  suite->places_path = data_path("places.json");
  suite->places = read_places(suite->places_path);
  shell.suite = suite;

  shell.site = std::make_shared<const Site>(make_site(shell.site_root, config.headers));
  startlog_mark("setup: config read, windows, protocol and engine state managed");

  shell.grants = Grants::load(data_path(grants_file_name));
  shell.launch = std::make_shared<LaunchQueues>();

  // The config is copied so that its portable flag can be replaced by the decision made above from
  // portable_folder, before it is shared as const.
  auto cfg = std::make_shared<ShellConfig>(config);
  cfg->portable = portable;
  shell.cfg = cfg;
  shell.shell_flags = shell_flags_script(config);

  // The grants and launch queues must exist by now, since the arguments are handed over before
  // there is a window.
  handle_launch_args(shell, inputs.args, inputs.cwd);
  startlog_mark("setup: update check scheduled, launch arguments handed over");

  const std::string title = display_name(config);
  startlog_mark("setup: building the main window");
  bool saved_state;
  std::optional<Place> kept_place;
  {
    std::lock_guard guard(suite->places_lock);
    if (auto it = suite->places.find("main"); it != suite->places.end()) kept_place = it->second;
  }
  // Both answers are read before the window exists, because its move and resize callbacks may
  // record a place of their own and make a first start look like a later one.
  saved_state = portable ? kept_place.has_value() : saved_state_exists(window_state_path());

  auto options = build_shell_window(shell, "main", start_url("index.html"), title);
  auto monitors = list_monitors(shell.app);
  // A kept place counts only if it fits the monitors present now; otherwise the default size is
  // used. Centring depends on saved_state alone, so a portable copy whose kept place is off screen
  // is not centred.
  if (portable && kept_place && place_on_screen(*kept_place, monitors)) {
    apply_place(options, *kept_place);
  } else {
    options.inner_size = default_window_size;
    options.center = !saved_state;
  }
  // The callbacks must be in the options before these are moved into create_window.
  attach_hub_handlers(shell, options, portable);

  auto made = shell.app.create_window(std::move(options));
  if (!made) return fail(made.error());
  // The portable place went in through the options; the window-state file is applied to the
  // finished window instead.
  if (!portable && saved_state) restore_window_state(window_state_path(), **made);

  startlog_mark("setup: main window built, waiting for its page");
  start_startlog_watchdog();
  return ok_status();
}

}  // namespace kl
