/*
 * Wires the shell's states to the commands its pages can call. Installing first makes sure the
 * update check exists, then builds one context per facility out of states the shell already holds,
 * creating a few of those states when they are absent. Last, it gathers each facility's commands
 * into one table and hands that to the shell. The order matters: a context dereferences its states
 * as it is built, and the command lists are made from finished contexts.
 */
#include "app/commands.hpp"

#include <cstdlib>

#include "kl/build_config.hpp"

#include "account/settings.hpp"
#include "app/shell.hpp"
#include "core/config.hpp"
#include "engines/slicing.hpp"
#include "machines/gate.hpp"
#include "platform/credentials.hpp"
#include "platform/mdns/responder.hpp"
#include "windows/commands.hpp"

namespace kl {

void make_update_check(Shell& shell) {
  const char* appimage = std::getenv("APPIMAGE");
  // An unset and an empty APPIMAGE both become an empty string; the null test comes first because
  // a string must not be built from a null pointer.
  shell.update_check =
      std::make_unique<UpdateCheck>(shell.app, shell.runtime, *shell.updates, std::string(build::product_name),
                                    website_base(), std::string(appimage && *appimage ? appimage : ""), [&shell] {
                                      // Posted, so that the restart is set up and the quit asked
                                      // for on the event loop, whichever thread reports the
                                      // install.
                                      shell.app.post([&shell] {
                                        // Set before the quit: the main function looks at this
                                        // once the loop has returned, and starts the program only
                                        // after the single-instance socket is released.
                                        shell.restart_program = shell.update_check->program;
                                        shell.app.quit();
                                      });
                                    });
}

void install_commands(Shell& shell) {
  // A check built earlier is kept. One must exist by the time the update commands' context
  // dereferences it further down.
  if (!shell.update_check) make_update_check(shell);
  // The contexts belong to the shell, not to this call, so they are still there when a command is
  // dispatched long after the installation has returned.
  shell.core_context = std::make_unique<CoreCommands>(CoreCommands{shell.app, shell.runtime, *shell.cfg});
  shell.file_context = std::make_unique<FileCommands>(FileCommands{shell.app, shell.runtime, *shell.grants});
  shell.launch_context = std::make_unique<LaunchCommands>(LaunchCommands{*shell.launch, *shell.suite});
  shell.badge_context = std::make_unique<BadgeCommands>(BadgeCommands{shell.app});
  shell.account_context = std::make_unique<AccountCommands>(AccountCommands{*shell.account, *shell.windows});
  // Job table, scanners, live registry, render nodes and carry state follow one pattern: a state
  // already in the shell is kept, and a new one is made only when the pointer is empty, always
  // ahead of the context that dereferences it.
  if (!shell.jobs) shell.jobs = std::make_unique<JobTable>(shell.runtime, data_path("engine-jobs"));
  shell.engine_context = std::make_unique<EngineCommands>(
      EngineCommands{shell.app, shell.runtime, *shell.jobs, EnginePlaces::standard(), slicer_routes()});
  shell.device_context =
      std::make_unique<DeviceCommands>(DeviceCommands{*shell.devices, hidraw_backend(), alsa_midi_backend()});
  shell.control_context = std::make_unique<ControlCommands>(ControlCommands{*shell.suite, *shell.control});
  shell.connect_context = std::make_unique<ConnectCommands>(ConnectCommands{*shell.suite, shell.runtime});
  shell.ask_key_context =
      std::make_unique<AskKeyCommands>(AskKeyCommands{*shell.suite, platform::secret_service_store()});
  shell.plc_context = std::make_unique<PlcCommands>(PlcCommands{*shell.plc_hub, *shell.plc_client});
  shell.device_socket_context =
      std::make_unique<DeviceSocketCommands>(DeviceSocketCommands{shell.app, shell.runtime, *shell.device_sockets});
  shell.print_context =
      std::make_unique<PrintCommands>(PrintCommands{shell.runtime, PrintWorld{shell.runtime.executor()}});
  shell.machine_context = std::make_unique<MachineCommands>(
      MachineCommands{*shell.suite, platform::secret_service_store(), gate::system_resolver()});
  shell.host_fetch_context =
      std::make_unique<HostFetchCommands>(HostFetchCommands{*shell.suite, gate::system_resolver()});
  if (!shell.scanners) shell.scanners = std::make_unique<ScannerRegistry>(mdns::process_responder);
  shell.scanner_context = std::make_unique<ScannerCommands>(ScannerCommands{shell.runtime, *shell.scanners});

  // The site root and the suite mode are read from the suite at this moment, so the suite must be
  // set up before the installation. The page, ad and relay contexts below all share this one
  // registry.
  if (!shell.live)
    shell.live = std::make_unique<LiveRegistry>(shell.runtime, shell.suite->site_root(), shell.suite->suite_mode());
  shell.live_page_context = std::make_unique<LivePageCommands>(LivePageCommands{*shell.live, website_base()});
  shell.live_ad_context = std::make_unique<LiveAdCommands>(LiveAdCommands{*shell.live});
  shell.relay_context = std::make_unique<RelayCommands>(RelayCommands{*shell.live, website_base(), RelayOptions{}});
  if (!shell.render)
    shell.render =
        std::make_unique<RenderNodes>(shell.runtime.executor(), shell.suite->suite_mode(), RenderNodesOptions{});
  shell.render_context = std::make_unique<RenderCommands>(RenderCommands{*shell.render});
  shell.update_context = std::make_unique<UpdateCommands>(UpdateCommands{*shell.updates, *shell.update_check});
  // With no carry state built before, an empty one stands in: two absent values, no records and no
  // plan entries, so the carry commands still have a state to work on.
  if (!shell.carry)
    shell.carry =
        std::make_unique<CarryState>(std::nullopt, std::nullopt, CarryRecords{}, std::vector<CarryPlanEntry>{});
  shell.carry_context = std::make_unique<CarryCommands>(CarryCommands{shell.app, *shell.grants, *shell.carry});

  // Filled as a local and handed over only when complete. Until then the command handler in the
  // main function finds no table, or the previous one, and never a half-filled one.
  auto table = std::make_unique<CommandTable>(shell.runtime);
  table->add(core_commands(*shell.core_context));
  table->add(file_commands(*shell.file_context));
  table->add(launch_commands(*shell.launch_context));
  table->add(window_commands(*shell.app_windows));
  table->add(badge_commands(*shell.badge_context));
  table->add(account_commands(*shell.account_context));
  table->add(engine_commands(*shell.engine_context));
  table->add(device_commands(*shell.device_context));
  table->add(control_commands(*shell.control_context));
  table->add(connect_commands(*shell.connect_context));
  table->add(ask_key_commands(*shell.ask_key_context));
  table->add(plc_commands(*shell.plc_context));
  table->add(device_socket_commands(*shell.device_socket_context));
  table->add(print_commands(*shell.print_context));
  table->add(machine_commands(*shell.machine_context));
  table->add(host_fetch_commands(*shell.host_fetch_context));
  table->add(scanner_commands(*shell.scanner_context));
  table->add(update_commands(*shell.update_context));
  table->add(carry_commands(*shell.carry_context));
  table->add(live_page_commands(*shell.live_page_context));
  table->add(live_ad_commands(*shell.live_ad_context));
  table->add(relay_commands(*shell.relay_context));
  table->add(render_commands(*shell.render_context));
  table->add(test_commands());
  shell.commands = std::move(table);
}

}  // namespace kl
