// Peak memory and time of decoding the worst-shaped frame: an envelope whose body is one array
// of nils, so every byte of the frame is a value of its own. Each size runs in a process of its
// own, once on glibc's default heap ("fresh") and once with the trim and mmap thresholds raised
// as bench_live raises them ("tuned"), since a heap that returns every large block to the kernel
// turns a decode into page faults when the decoder depends on reusing freed memory.
//
// Run: bench_live_memory [MiB...]   (default 1 32 256; a Release build without sanitizers)
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "live/msg/envelope.hpp"

extern char** environ;

namespace {

// The body's array of nils fills the frame to exactly `size` bytes.
kl::Bytes nil_array_frame(std::size_t size) {
  const std::size_t head = 12;  // map of t and b, the 32-bit array header
  std::size_t n = size - head;
  kl::Bytes frame{0x82, 0xA1, 't', 0xA1, 'x', 0xA1, 'b', 0xDD};
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(std::uint8_t(n >> shift));
  frame.resize(size, 0xC0);
  return frame;
}

double mib(std::size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One size on one heap: prints "frame peak wall_ms cpu_ms first_cpu_ms max_rss" (medians of the
// rounds; the first round apart, as it also pays for fresh pages).
int run_one(std::size_t size, bool tuned, int rounds) {
  if (tuned) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
  }
  auto frame = nil_array_frame(size);
  std::vector<double> wall, cpu;
  std::size_t peak = 0;
  for (int i = 0; i < rounds; ++i) {
    kl::test::allocations::start();
    auto start = std::chrono::steady_clock::now();
    auto start_cpu = cpu_ms();
    {
      auto e = kl::live::decode_envelope(frame);
      if (!e) {
        std::fprintf(stderr, "decode failed: %s\n", e.error().c_str());
        return 1;
      }
    }
    cpu.push_back(cpu_ms() - start_cpu);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, kl::test::allocations::stop());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %zu %.2f %.2f %.2f %ld\n", frame.size(), peak, median(wall), median(cpu), cpu.front(),
              usage.ru_maxrss);
  return 0;
}

std::string run_child(const char* self, std::size_t size, bool tuned, int rounds) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  auto size_arg = std::to_string(size), rounds_arg = std::to_string(rounds);
  const char* argv[] = {self, "--one", size_arg.c_str(), tuned ? "tuned" : "fresh", rounds_arg.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--one") == 0) {
    return run_one(std::strtoull(argv[2], nullptr, 10), std::strcmp(argv[3], "tuned") == 0, std::atoi(argv[4]));
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 32, 256};

  std::printf("Decoding an envelope whose body is an array of nils (one byte per value)\n");
  std::printf("%9s  %5s  %9s  %10s  %8s  %7s  %9s  %11s\n", "frame MiB", "heap", "peak MiB", "peak/frame", "wall ms",
              "CPU ms", "first CPU", "max RSS MiB");
  for (auto size_mib : sizes) {
    auto size = size_mib << 20;
    int rounds = size_mib >= 256 ? 3 : 5;
    for (bool tuned : {false, true}) {
      auto line = run_child("/proc/self/exe", size, tuned, rounds);
      std::size_t frame = 0, peak = 0;
      double wall = 0, cpu = 0, first = 0;
      long rss_kib = 0;
      if (std::sscanf(line.c_str(), "%zu %zu %lf %lf %lf %ld", &frame, &peak, &wall, &cpu, &first, &rss_kib) != 6) {
        std::printf("%9.0f  %5s  failed\n", double(size_mib), tuned ? "tuned" : "fresh");
        continue;
      }
      std::printf("%9.2f  %5s  %9.2f  %9.2fx  %8.1f  %7.1f  %9.1f  %11.1f\n", mib(frame), tuned ? "tuned" : "fresh",
                  mib(peak), double(peak) / double(frame), wall, cpu, first, double(rss_kib) / 1024.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
