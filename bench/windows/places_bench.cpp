// One move of an app window and one move of a keyed pop-up with 48 places kept, handled
// as the event loop handles them on the platform double, next to one write of places.json
// holding nine places. Prints each time and how many moves one save costs.
//   bench_places [folder] [benchmark options]
// The folder (default: a new one made with mkdtemp under $TMPDIR or /tmp) is where
// places.json goes; give one on the disk whose fsync the figure should carry.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/fake/fake_app.hpp"
#include "windows/app_windows.hpp"
#include "windows/popups.hpp"
#include "windows/suite.hpp"

namespace {

std::string folder;

using kl::platform::fake::FakeApp;
using kl::platform::fake::FakeWindow;

FakeWindow& window(FakeApp& app, const std::string& label, kl::platform::WindowCallbacks callbacks = {}) {
  kl::platform::WindowOptions o;
  o.label = label;
  o.callbacks = std::move(callbacks);
  (void)app.create_window(std::move(o));
  return *app.fake(label);
}

void AppWindowMove(benchmark::State& state) {
  FakeApp app;
  kl::Suite suite("", true, folder + "/places.json");
  kl::platform::WindowCallbacks callbacks;
  kl::keep_place(app, suite, callbacks, "app-halvoric-1", "halvoric");
  auto& w = window(app, "app-halvoric-1", callbacks);
  w.size = {1440, 900};
  int x = 0;
  for (auto _ : state) {
    w.position = {x++ & 1023, 100};
    w.options.callbacks.moved_or_resized();
  }
}

void PopupMove(benchmark::State& state) {
  FakeApp app;
  kl::PopupMemory kept;
  for (int i = 0; i < int(kl::max_popup_places); ++i)
    kept.places.push_back({"studio|Block " + std::to_string(i), i, i, 400, 300, 1000});
  kl::PopupState popups(folder + "/" + kl::popup_file_name, kept);
  auto& w = window(app, "popup-1");
  w.size = {400, 300};
  popups.opened("popup-1", {"main", "studio", std::nullopt});
  // A key in the middle of the list: the move looks it up, removes it and appends it.
  (void)popups.keyed("popup-1", "main", "studio|Block 24");
  int x = 0;
  for (auto _ : state) {
    w.position = {x++ & 1023, 100};
    kl::on_popup_event(popups, app, "popup-1", kl::PopupEvent::moved_or_resized);
  }
}

void SavePlaces(benchmark::State& state) {
  kl::Suite suite("", true, folder + "/places.json");
  const char* apps[] = {"main",     "korvelin", "halvoric", "brenmoor", "quillane",
                        "tallowen", "stravane", "vendrill", "orrisel"};
  for (const char* app : apps) suite.record_place(app, {10, 20, 1440, 900, false});
  int x = 0;
  for (auto _ : state) suite.save_place("halvoric", {x++ & 1023, 20, 1440, 900, false});
}

BENCHMARK(AppWindowMove);
BENCHMARK(PopupMove);
BENCHMARK(SavePlaces);

// Keeps each benchmark's time per iteration for the comparison after the run.
class Figures : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  bool made = false;
  if (argc > 1 && argv[1][0] != '-') {
    folder = argv[1];
    std::filesystem::create_directories(folder);
    --argc;
    ++argv;
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kl-bench-places-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    folder = pattern;
    made = true;
  }
  benchmark::Initialize(&argc, argv);
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  const double save = figures.ns["SavePlaces"];
  std::printf("places.json in %s%s\n", folder.c_str(), made ? " (removed now)" : "");
  for (const char* move : {"AppWindowMove", "PopupMove"}) {
    const double t = figures.ns[move];
    if (t > 0 && save > 0)
      std::printf("%s: 1/%.0f of a save (target: at most 1/50) %s\n", move, save / t,
                  save / t >= 50 ? "holds" : "MISSED");
  }
  benchmark::Shutdown();
  if (made) std::filesystem::remove_all(folder);
  return 0;
}
