// A places.json of 7 MiB holding 150,000 keys (25,000 places of five members each, under
// keys long enough to make up the size), read through the unique-key reader that
// state files go through, next to the JSON library's own parse of the same text (no bounds,
// no duplicate check) in the same run. Prints both times and their ratio.
//   bench_unique_keys [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace {

constexpr int places = 25000;
constexpr int keys = places * 6;

// Keys padded to one width so that the text comes to 7 MiB.
std::string places_json() {
  const std::string place = R"({"x":100,"y":200,"w":1440,"h":900,"maximized":false})";
  const std::size_t target = std::size_t(7) << 20;
  const std::size_t fixed = place.size() + 4;  // two quotes, the colon, the comma
  const std::size_t key_width = target / places - fixed;
  std::string out = "{";
  for (int i = 0; i < places; ++i) {
    std::string key = "app-" + std::to_string(i);
    key.append(key_width - key.size(), 'x');
    out += (i ? ",\"" : "\"") + key + "\":" + place;
  }
  return out + "}";
}

const std::string& text() {
  static const std::string t = places_json();
  return t;
}

void UniqueKeyReader(benchmark::State& state) {
  for (auto _ : state) {
    auto v = kl::parse_json_unique_keys(text());
    if (!v || v->size() != std::size_t(places)) state.SkipWithError("the reader refused the file");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text().size()));
}

void LibraryParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text().size()));
}

BENCHMARK(UniqueKeyReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LibraryParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the ratio of the two medians-by-mean once both have run.
class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_name.function_name == "UniqueKeyReader") reader_ = r.GetAdjustedRealTime();
      if (r.run_name.function_name == "LibraryParse") library_ = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (reader_ > 0 && library_ > 0)
      std::printf("text %zu bytes, %d keys; reader / library = %.2f\n", text().size(), keys, reader_ / library_);
  }

 private:
  double reader_ = 0, library_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
