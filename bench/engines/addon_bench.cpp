// An add-on start of a 1 GiB package through the dispatcher (consent already remembered):
// the call to its answered job id, beside writing the same bytes as one file in the same
// data folder. Prints the medians and the process's peak memory; asserts nothing.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "base/runtime.hpp"
#include "engines/commands.hpp"
#include "engines/jobs.hpp"
#include "engines/open_in.hpp"
#include "platform/commands.hpp"
#include "platform/fake/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int rounds = 3;
constexpr std::size_t payload_bytes = (std::size_t(1) << 30) - 4096;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void put(kl::Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// A stored entry's header and name; its bytes follow.
void entry_header(kl::Bytes& b, const std::string& name, const std::uint8_t* data, std::size_t size) {
  put(b, 0x04034B50, 4);
  put(b, 20, 2), put(b, 0, 2), put(b, 0, 2), put(b, 0, 2), put(b, 0, 2);
  put(b, std::uint32_t(::crc32_z(0, data, size)), 4);
  put(b, std::uint32_t(size), 4), put(b, std::uint32_t(size), 4);
  put(b, std::uint32_t(name.size()), 2), put(b, 0, 2);
  b.insert(b.end(), name.begin(), name.end());
}

kl::Bytes big_package() {
  kl::Bytes b;
  b.reserve(payload_bytes + 512);
  for (auto [name, text] :
       {std::pair<std::string, std::string>{"korvelin-render.json", "{}"}, {"engine/render.py", "print()"}}) {
    entry_header(b, name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    b.insert(b.end(), text.begin(), text.end());
  }
  kl::Bytes scene(payload_bytes);
  for (std::size_t i = 0; i < scene.size(); i += 4096) scene[i] = std::uint8_t(i >> 12);
  entry_header(b, "scene.bin", scene.data(), scene.size());
  b.insert(b.end(), scene.begin(), scene.end());
  return b;
}

}  // namespace

int main() {
  auto root = fs::temp_directory_path() / ("kl-bench-addon-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  {
    std::ofstream(root / "bin/render") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "bin/render", fs::perms::owner_all);
  }
  auto data = root / "data/app.korvelin.studio";
  fs::create_directories(data);
  std::ofstream(data / "engines.conf") << "allow:bench:render\tallowed\n";

  kl::platform::fake::FakeApp app;
  kl::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()), 4);
  kl::JobTable jobs(runtime, (data / "engine-jobs").string());
  kl::EngineCommands context{app, runtime, jobs, {}};
  kl::CommandTable table(runtime);
  table.add(kl::engine_commands(context));

  auto package = big_package();
  std::printf("package of %zu bytes built; peak %ld MiB\n", package.size(), peak_kib() / 1024);
  const std::string declaration =
      R"({"addon":"bench","programs":["render"],"script":"engine/render.py","args":["{script}"]})";

  std::vector<double> start_s, plain_s;
  for (int i = 0; i < rounds; ++i) {
    kl::CommandCall call;
    call.name = "kl_engine_addon_start";
    call.window = "main";
    call.headers.set("x-kl-engine", kl::percent_encode(declaration));
    call.payload = kl::Bytes(package);  // the platform hands the handler a body of its own
    if (i == 0) std::printf("with the call's own copy: peak %ld MiB\n", peak_kib() / 1024);
    // Each timed write starts with no dirty pages of the one before, so neither pays for
    // the other's write-back.
    ::sync();
    auto t0 = Clock::now();
    auto [answer, reply] = kl::recorded_answer();
    call.answer = answer;
    table.dispatch(std::move(call));
    reply.wait_for(600000);
    start_s.push_back(seconds(Clock::now() - t0));
    if (reply.kind() != kl::RecordedReply::Kind::json) std::printf("start failed: %s\n", reply.text().c_str());
    auto job = jobs.find_job(std::stoull(reply.text()));
    while (job && job->status().state == kl::JobState::running)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (job) kl::remove_job_folder(job->folder());

    // Written from a fresh copy, as the start writes from the call's own: on a virtual
    // machine, the first write after a large new allocation waits for memory the host has
    // not backed yet, and the two must meet the same memory.
    kl::Bytes body(package);
    ::sync();
    auto t1 = Clock::now();
    std::string plain = (data / "plain.bin").string();
    kl::Fd fd(::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kl::write_all(fd.get(), body.data(), body.size());
    fd.close();
    plain_s.push_back(seconds(Clock::now() - t1));
    fs::remove(plain);
  }
  std::printf("1 GiB add-on start, call to answered id, median of %d: %.3f s; one file written: %.3f s (%.2fx)\n",
              rounds, median(start_s), median(plain_s), median(start_s) / median(plain_s));
  std::printf("peak memory after the starts and writes: %ld MiB\n", peak_kib() / 1024);
  runtime.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
