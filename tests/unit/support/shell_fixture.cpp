/*
 * Prepares the shell that command tests talk to, and tears it down again. Construction and
 * destruction both reset the start log and the portable folder, which live outside the object and
 * would otherwise leak between tests. A call turns JSON arguments into a command, builds the
 * shell's states first if no command table exists yet, and waits for the reply.
 */
#include "support/shell_fixture.hpp"

namespace kltest {

ShellWorld::ShellWorld() : ShellWorld(kl::RuntimeLimits{2, 2}) {}

ShellWorld::ShellWorld(kl::RuntimeLimits limits) : runtime(limits) {
  kl::startlog_reset_for_tests();
  kl::set_portable_folder(std::nullopt);
  dir.write("site/index.html", "<p>hub</p>");
}

ShellWorld::~ShellWorld() {
  // A running model-context server holds a thread of the blocking pool until it ends.
  if (shell.control) shell.control->close_for_exit();
  // Stopped in the body, while the shell and its states still exist: members are destroyed only
  // after it.
  runtime.stop();
  kl::set_portable_folder(std::nullopt);
  kl::startlog_reset_for_tests();
}

void ShellWorld::minimal_states(bool suite_mode, kl::ShellConfig cfg) {
  shell.cfg = std::make_unique<kl::ShellConfig>(std::move(cfg));
  auto account = kl::account_settings(*shell.cfg);
  if (!website.empty()) account.site = website;
  shell.account = std::make_unique<kl::Account>(account, app, credentials, kl::platform::system_clock());
  shell.suite = std::make_unique<kl::Suite>(str_of(dir / "site"), suite_mode, std::nullopt);
  shell.grants = std::make_shared<kl::Grants>();
  shell.popups = kl::read_popup_places(kl::data_path(kl::popup_file_name));
  shell.devices = std::make_unique<kl::DeviceTable>();
  shell.control = std::make_unique<kl::Control>(app, runtime);
  shell.launch = std::make_unique<kl::LaunchQueues>(app, *shell.grants, *shell.suite);
  shell.windows =
      std::make_unique<kl::WindowKit>(kl::WindowKit{app, runtime, *shell.grants, *shell.popups, "flags();"});
  shell.plc_hub = std::make_unique<kl::PlcHub>();
  shell.plc_client = std::make_unique<kl::PlcClient>();
  shell.device_sockets = std::make_unique<kl::DeviceSocketTable>();
  shell.updates = kl::build_update_state(*shell.cfg);
  shell.app_windows = std::make_unique<kl::AppWindows>(
      kl::AppWindows{*shell.windows, *shell.suite,
                     [this](const std::vector<std::string>& paths) { shell.launch->hand_over_files(paths); }});
  // Comes last, once the states above are in place.
  kl::install_commands(shell);
}

kl::RecordedReply ShellWorld::call(const std::string& name, const std::string& window, kl::Json args) {
  auto [c, reply] = json_call(name, window, std::move(args));
  // Kept before the call is moved into dispatch, so that an unknown name still gets an error and
  // the wait below ends early.
  auto answer = c.answer;
  if (!shell.commands) minimal_states(false);
  if (!shell.commands->dispatch(std::move(c))) answer->error(kl::command_not_found(name));
  reply.wait_for(5000);
  return reply;
}

}  // namespace kltest
