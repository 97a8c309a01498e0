// Name matching of the command dispatcher: every call of every page passes through it,
// and transports poll their receive commands in a loop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/shell.hpp"
#include "platform/fake/fake_app.hpp"

namespace {

// The table the program builds, over states that no call here ever reaches.
struct World {
  kl::platform::fake::FakeApp app;
  kl::Runtime runtime{1, 1};
  kl::Shell shell{app, runtime};
  World() {
    shell.cfg = std::make_unique<kl::ShellConfig>();
    shell.suite = std::make_unique<kl::Suite>("", false, std::nullopt);
    shell.grants = std::make_shared<kl::Grants>();
    shell.launch = std::make_unique<kl::LaunchQueues>(app, *shell.grants, *shell.suite);
    kl::install_commands(shell);
  }
};

const kl::CommandTable& table() {
  static World world;
  return *world.shell.commands;
}

std::vector<std::string> known_names() {
  std::vector<std::string> names;
  for (const char* n : {"kl_info", "kl_device_name", "kl_set_fullscreen", "kl_is_fullscreen", "kl_close_window",
                        "kl_open_url", "kl_startlog_mark", "kl_read_file", "kl_write_file", "kl_create_file_exclusive",
                        "kl_stat", "kl_list_dir", "kl_launch_files", "kl_links_launch"})
    if (table().find(n)) names.emplace_back(n);
  return names;
}

void BM_MatchKnown(benchmark::State& state) {
  auto names = known_names();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table().find(names[i]));
    if (++i == names.size()) i = 0;
  }
  state.SetLabel(std::to_string(names.size()) + " known names");
}
BENCHMARK(BM_MatchKnown);

void BM_MatchUnknown(benchmark::State& state) {
  // Same lengths as real names but absent, a capitalised one, and lengths outside the range.
  const std::vector<std::string> names = {
      "kl_live_recx", "KL_READ_FILE", "kl_read_file ", "kl_", "kl_engine_addon_startzzzzzz", "kl_zzzz", "kl_stat_"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table().find(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_MatchUnknown);

}  // namespace

BENCHMARK_MAIN();
