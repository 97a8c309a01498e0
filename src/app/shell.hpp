#pragma once
// The shell context: the managed states that setup builds in its fixed order, owned for
// the life of the process. Only the program's assembly sees it; each facility is handed
// references to the states it needs, built before it gets them.
#include <memory>
#include <optional>
#include <string>

#include "account/commands.hpp"
#include "account/state.hpp"
#include "ask_keys/commands.hpp"
#include "base/runtime.hpp"
#include "carry/commands.hpp"
#include "carry/state.hpp"
#include "connect/commands.hpp"
#include "control/commands.hpp"
#include "control/state.hpp"
#include "core/config.hpp"
#include "core/shell_commands.hpp"
#include "core/startlog.hpp"
#include "device_sockets/commands.hpp"
#include "device_sockets/state.hpp"
#include "devices/commands.hpp"
#include "devices/device_table.hpp"
#include "engines/commands.hpp"
#include "engines/jobs.hpp"
#include "files/commands.hpp"
#include "files/grants.hpp"
#include "hostfetch/commands.hpp"
#include "links/commands.hpp"
#include "links/queues.hpp"
#include "live_pages/commands.hpp"
#include "live_pages/registry.hpp"
#include "live_reach/live_ads.hpp"
#include "live_reach/relay.hpp"
#include "machines/commands.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "plc/client.hpp"
#include "plc/commands.hpp"
#include "plc/hub.hpp"
#include "print/commands.hpp"
#include "protocol/site.hpp"
#include "render/commands.hpp"
#include "render/state.hpp"
#include "scanner/commands.hpp"
#include "scanner/state.hpp"
#include "updates/auto_check.hpp"
#include "updates/commands.hpp"
#include "updates/state.hpp"
#include "windows/app_windows.hpp"
#include "windows/badge.hpp"
#include "windows/popups.hpp"
#include "windows/shell_window.hpp"
#include "windows/suite.hpp"
#include "windows/window_cleanup.hpp"

namespace kl {

struct Shell {
  platform::App& app;
  Runtime& runtime;
  // Made first by setup; stopped and joined when the shell goes.
  std::unique_ptr<StartWatchdog> watchdog;

  std::string site_root;
  std::unique_ptr<const ShellConfig> cfg;  // portable replaced by the process's real decision
  // Scheme requests read the site from their own threads: it is set before any window.
  std::unique_ptr<const Site> site;
  std::unique_ptr<Suite> suite;
  std::unique_ptr<PopupState> popups;
  std::unique_ptr<ScannerRegistry> scanners;
  // Engine jobs run on the runtime; at exit their groups are killed (`kill_all`).
  std::unique_ptr<JobTable> jobs;
  std::unique_ptr<DeviceTable> devices;
  std::shared_ptr<Grants> grants;
  std::unique_ptr<LaunchQueues> launch;
  std::unique_ptr<WindowKit> windows;
  std::unique_ptr<AppWindows> app_windows;
  // Stopped before the runtime: its sign-in waits run on the blocking pool.
  std::unique_ptr<Account> account;
  // What a destroyed window leaves behind, released for every window the platform holds.
  std::unique_ptr<WindowCleanup> cleanup;
  // The local model-context server: stopped, no token, until the hub starts it.
  std::unique_ptr<Control> control;
  // Plant devices: shared by every window, untouched when one closes.
  std::unique_ptr<PlcHub> plc_hub;
  std::unique_ptr<PlcClient> plc_client;
  std::unique_ptr<DeviceSocketTable> device_sockets;
  std::unique_ptr<Updates> updates;
  // Every window's hosted live session and page transports; its servers stop with it.
  std::unique_ptr<LiveRegistry> live;
  // The node this computer offers and every window's render links.
  std::unique_ptr<RenderNodes> render;
  std::unique_ptr<UpdateCheck> update_check;
  // The installed program to run once this one has ended; set on the event loop.
  std::optional<std::string> restart_program;
  // Declared after `updates`, which it reads: it goes first and its thread is joined.
  std::unique_ptr<AutoUpdates> auto_updates;
  // The older apps' data: the plan of this start and what readers hand over.
  std::unique_ptr<CarryState> carry;

  // The facilities' command contexts and the table over all of them, built last.
  std::unique_ptr<CoreCommands> core_context;
  std::unique_ptr<FileCommands> file_context;
  std::unique_ptr<LaunchCommands> launch_context;
  std::unique_ptr<BadgeCommands> badge_context;
  std::unique_ptr<AccountCommands> account_context;
  std::unique_ptr<EngineCommands> engine_context;
  std::unique_ptr<DeviceCommands> device_context;
  std::unique_ptr<ControlCommands> control_context;
  std::unique_ptr<ConnectCommands> connect_context;
  std::unique_ptr<AskKeyCommands> ask_key_context;
  std::unique_ptr<PlcCommands> plc_context;
  std::unique_ptr<DeviceSocketCommands> device_socket_context;
  std::unique_ptr<PrintCommands> print_context;
  std::unique_ptr<MachineCommands> machine_context;
  std::unique_ptr<HostFetchCommands> host_fetch_context;
  std::unique_ptr<ScannerCommands> scanner_context;
  std::unique_ptr<UpdateCommands> update_context;
  std::unique_ptr<CarryCommands> carry_context;
  std::unique_ptr<LivePageCommands> live_page_context;
  std::unique_ptr<LiveAdCommands> live_ad_context;
  std::unique_ptr<RelayCommands> relay_context;
  std::unique_ptr<RenderCommands> render_context;
  std::unique_ptr<CommandTable> commands;
};

}  // namespace kl
