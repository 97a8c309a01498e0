#pragma once
// The pages' engine commands.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engines/engine_table.hpp"
#include "engines/job_files.hpp"
#include "platform/commands.hpp"

namespace kl {

class JobTable;
class Runtime;
namespace platform {
class App;
}

// A slicer's job: the files written beside "plate.stl" in the job folder, the program's
// arguments and the output it leaves, relative to the job folder.
struct SlicerJob {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  std::string output;
};

// The printer-slicing routes the start command hands its settings and program to.
struct SlicerRoutes {
  std::function<Status(const SettingsPairs&)> check_settings;
  std::function<Result<SlicerJob>(const EngineEntry&, const SettingsPairs&, const std::string& program)> prepare;
};

struct EngineCommands {
  platform::App& app;
  Runtime& runtime;
  JobTable& jobs;
  EnginePlaces places;
  SlicerRoutes routes{};
  std::chrono::milliseconds slicer_deadline = std::chrono::seconds(900);
};

std::vector<CommandEntry> engine_commands(EngineCommands& context);
// kl_engine_start alone, for a table of its own on routes a test chose.
CommandEntry engine_start_command(EngineCommands& context);

}  // namespace kl
