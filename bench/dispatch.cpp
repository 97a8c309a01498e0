// Name matching of the command dispatcher: every call of every page passes through it,
// and transports poll their receive commands in a loop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/dispatch.hpp"

namespace {

std::vector<std::string> known_names() {
  std::vector<std::string> names;
  for (auto part : {kl::core_commands(), kl::file_commands(), kl::launch_commands()})
    for (const auto& e : part) names.emplace_back(e.name);
  return names;
}

void BM_MatchKnown(benchmark::State& state) {
  auto names = known_names();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kl::find_command(names[i]));
    if (++i == names.size()) i = 0;
  }
  state.SetLabel(std::to_string(names.size()) + " known names");
}
BENCHMARK(BM_MatchKnown);

void BM_MatchUnknown(benchmark::State& state) {
  // Same lengths as real names but absent, a capitalised one, and lengths outside the range.
  const std::vector<std::string> names = {"kl_live_recx", "KL_READ_FILE", "kl_read_file ", "kl_",
                                          "kl_engine_addon_startzzzzzz", "kl_zzzz", "kl_stat_"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kl::find_command(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_MatchUnknown);

}  // namespace

BENCHMARK_MAIN();
