#include "app/setup.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kl/build_config.hpp"

#include "account/settings.hpp"
#include "app/commands.hpp"
#include "app/shell.hpp"
#include "base/detached.hpp"
#include "base/labels.hpp"
#include "core/config.hpp"
#include "core/startlog.hpp"
#include "platform/http.hpp"
#include "platform/mdns/responder.hpp"
#include "windows/places.hpp"
#include "windows/window_state.hpp"

namespace kl {

namespace {

// Test builds only: setup waits here while the file KL_TEST_HOLD_SETUP names is absent
// (two minutes at most), so an end-to-end test can hold a real start inside setup.
void hold_for_tests() {
#if KL_TEST_BUILD
  const char* gate = std::getenv("KL_TEST_HOLD_SETUP");
  if (!gate) return;
  for (int i = 0; i < 1200 && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
}

const std::string hub(hub_label);

void attach_hub_handlers(Shell& shell, platform::WindowOptions& o, bool portable) {
  auto& app = shell.app;
  auto& suite = *shell.suite;
  if (portable) {
    // A portable copy keeps the hub's place in places.json, like an app's.
    keep_place(app, suite, o.callbacks, hub, hub);
  } else {
    auto state_path = window_state_path();
    o.callbacks.moved_or_resized = [&app, &runtime = shell.runtime, state_path] {
      hub_moved_or_resized(app, runtime, state_path);
    };
    o.callbacks.close_requested = [&app, state_path] {
      if (auto* window = app.window(hub_label))
        save_window_state(state_path, *window, largest_window(app.monitors()).physical);
    };
  }
  // Pop-ups of the hub close with it, whichever copy this is.
  o.callbacks.close_requested = [&app, &popups = *shell.popups, keep = std::move(o.callbacks.close_requested)] {
    if (keep) keep();
    close_popups_of(popups, app, hub);
  };
  o.callbacks.files_dropped = [&aw = *shell.app_windows](const std::vector<std::string>& paths) {
    hand_dropped_files(aw, hub, paths);
  };
}

}  // namespace

Status setup(Shell& shell, const SetupInputs& inputs) {
  // Watches from the first step: a start stuck anywhere in setup leaves a line too.
  shell.watchdog = std::make_unique<StartWatchdog>();
  if (auto log = data_path("startup.log")) startlog_open(*log);
  startlog_mark("setup: begin (the app-data folder is known)");
  // A detached task that ends by an exception leaves its line in the program's log.
  set_task_log([](std::string_view line) { startlog_mark(line); });
  hold_for_tests();

  shell.site_root = find_site_root();
  if (auto problem = site_root_problem(shell.site_root)) startlog_mark(*problem);
  ShellConfig config = read_shell_config(shell.site_root);
  const bool portable = portable_folder().has_value();

  const auto monitors = list_monitors(shell.app);
  const auto largest = largest_window(monitors);
  shell.suite = std::make_unique<Suite>(shell.site_root, config.suite, data_path("places.json"), largest.logical);
  shell.site = std::make_unique<const Site>(make_site(shell.site_root, config.headers));
  shell.popups = read_popup_places(data_path(popup_file_name));
  shell.scanners = std::make_unique<ScannerRegistry>(mdns::process_responder);
  shell.jobs = std::make_unique<JobTable>(shell.runtime, data_path("engine-jobs"));
  shell.devices = std::make_unique<DeviceTable>();
  shell.plc_hub = std::make_unique<PlcHub>();
  shell.plc_client = std::make_unique<PlcClient>();
  shell.device_sockets = std::make_unique<DeviceSocketTable>();
  shell.live = std::make_unique<LiveRegistry>(shell.runtime, shell.site_root, config.suite);
  shell.render = std::make_unique<RenderNodes>(shell.runtime.executor(), config.suite, RenderNodesOptions{});
  startlog_mark("setup: config read, windows, protocol and engine state managed");

  shell.control = std::make_unique<Control>(shell.app, shell.runtime);
  shell.grants = Grants::load(data_path(grants_file_name));
  shell.launch = std::make_unique<LaunchQueues>(shell.app, *shell.grants, *shell.suite);

  auto cfg = std::make_unique<ShellConfig>(config);
  cfg->portable = portable;
  shell.cfg = std::move(cfg);
  shell.account = std::make_unique<Account>(account_settings(config), shell.app, platform::secret_service_store(),
                                            platform::system_clock());
  shell.updates = build_update_state(config);
  make_update_check(shell);
  if (shell.updates->source)
    shell.auto_updates =
        std::make_unique<AutoUpdates>(*shell.updates, platform::system_clock(), [&check = *shell.update_check] {
          // Recorded and logged by the check; nothing to report.
          check_for_update(check, false, [](const Result<std::optional<std::string>>&) {});
        });
  shell.windows = std::make_unique<WindowKit>(
      WindowKit{shell.app, shell.runtime, *shell.grants, *shell.popups, shell_flags_script(config)});
  shell.app_windows = std::make_unique<AppWindows>(
      AppWindows{*shell.windows, *shell.suite,
                 [&launch = *shell.launch](const std::vector<std::string>& paths) { launch.hand_over_files(paths); }});
  // A window's live transports and session go before its render node and links.
  shell.cleanup = std::make_unique<WindowCleanup>();
  shell.cleanup->add([&devices = *shell.devices](const std::string& label) { devices.release_window(label); });
  shell.cleanup->add([&live = *shell.live](const std::string& label) { live.on_window_destroyed(label); });
  shell.cleanup->add([&render = *shell.render](const std::string& label) { render.on_window_destroyed(label); });
  shell.app.set_window_destroyed_listener(
      [&cleanup = *shell.cleanup](const std::string& label) { cleanup.on_window_destroyed(label); });
  // The older apps' data to carry: read before the commands exist, decided for this start.
  shell.carry = make_carry_state(
      {user_data_folder(), user_data_folder(), build::maker_prefix, build::bundle_id, config.suite, portable});
  install_commands(shell);

  shell.launch->handle_launch_args(inputs.args, inputs.cwd);
  startlog_mark("setup: update check scheduled, launch arguments handed over");

  const std::string title = display_name(config);
  startlog_mark("setup: building the main window");
  std::optional<Place> kept_place = shell.suite->place(hub_label);
  const bool saved_state = portable ? kept_place.has_value() : saved_state_exists(window_state_path());

  const char* first_page = shell.carry->planned() ? ".shell/carry.html" : "index.html";
  auto options = build_shell_window(*shell.windows, hub, start_url(first_page), title);
  if (portable && kept_place && place_on_screen(*kept_place, monitors)) {
    apply_place(options, *kept_place);
  } else {
    options.inner_size = default_window_size;
    options.center = !saved_state;
  }
  attach_hub_handlers(shell, options, portable);

  auto made = shell.app.create_window(std::move(options));
  if (!made) return fail(made.error());
  if (!portable && saved_state) restore_window_state(window_state_path(), **made, largest.physical);

  startlog_mark("setup: main window built, waiting for its page");
  shell.watchdog->window_built();
  return ok_status();
}

void stop_outside_waits(Shell& shell) {
  // The website, the provider calls, the LAN gates, the scanners and the update feed all
  // wait in the one HTTP client.
  platform::stop_http_transfers();
  // A check waiting on the person or a download gives up.
  if (shell.update_check) shell.update_check->stopping = true;
  // Engine jobs' programs do not outlive the shell; nothing waits for them to go.
  if (shell.jobs) shell.jobs->kill_all();
  // A PLC exchange ends when its socket is shut down; print tools end with their trees; the
  // gates, the scanner and the provider calls end their requests as cancelled.
  if (shell.plc_client) shell.plc_client->stop();
  if (shell.print_context) shell.print_context->stop();
  if (shell.machine_context) shell.machine_context->stop();
  if (shell.host_fetch_context) shell.host_fetch_context->stop();
  if (shell.scanner_context) shell.scanner_context->stop();
  if (shell.ask_key_context) shell.ask_key_context->stop();
}

}  // namespace kl
