#pragma once
// The shell context: the managed states that setup builds in its fixed order, owned for
// the life of the process. Only the program's assembly sees it; each facility is handed
// references to the states it needs, built before it gets them.
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "core/config.hpp"
#include "core/shell_commands.hpp"
#include "core/startlog.hpp"
#include "engines/commands.hpp"
#include "engines/jobs.hpp"
#include "files/commands.hpp"
#include "files/grants.hpp"
#include "links/commands.hpp"
#include "links/queues.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "print/commands.hpp"
#include "protocol/site.hpp"
#include "windows/app_windows.hpp"
#include "windows/badge.hpp"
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
  // Engine jobs run on the runtime; at exit their groups are killed (`kill_all`).
  std::unique_ptr<JobTable> jobs;
  std::shared_ptr<Grants> grants;
  std::unique_ptr<LaunchQueues> launch;
  std::unique_ptr<WindowKit> windows;
  std::unique_ptr<AppWindows> app_windows;
  // What a destroyed window leaves behind, released for every window the platform holds.
  std::unique_ptr<WindowCleanup> cleanup;

  // The facilities' command contexts and the table over all of them, built last.
  std::unique_ptr<CoreCommands> core_context;
  std::unique_ptr<FileCommands> file_context;
  std::unique_ptr<LaunchCommands> launch_context;
  std::unique_ptr<BadgeCommands> badge_context;
  std::unique_ptr<EngineCommands> engine_context;
  std::unique_ptr<PrintCommands> print_context;
  std::unique_ptr<CommandTable> commands;
};

}  // namespace kl
