// One run: (1) a job's start to its first applied event, (2) "| Sample" lines per second
// classified and applied from both streams; each beside a plain posix_spawn and blocking
// read loop on the same compiled printer. Prints the figures; asserts nothing.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "engines/jobs.hpp"

// Runs one printer program down two paths and compares them. plain_run spawns it directly and
// reads both pipes itself, while the job_run lambda in main sends it through the JobTable and
// learns of its progress only by polling the job's status. Both time from just before the spawn or
// start to the first line seen. Each loop in main alternates the two paths, so a drift in the
// machine's load touches both, and the printed figures are medians.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 21;
// The printer alternates its streams line by line, so each stream carries 2,000,000 of these.
constexpr long flood_lines = 4000000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, since sorting reorders it. `v` must not be empty; 21 rounds pick index 10, the
// true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// posix_spawn with both streams on pipes, then a blocking poll-and-read loop that counts
// lines until both end. `first`: the time the first whole line arrived.
long plain_run(long lines, Clock::duration* first) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string count = std::to_string(lines);
  char* argv[] = {const_cast<char*>(KL_BENCH_PRINTER), count.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn(&pid, KL_BENCH_PRINTER, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now, so the child holds the last ones and its exit
  // brings end of file on both pipes.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  long seen = 0;
  int open = 2;
  char buf[8192];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (auto& f : fds) {
      // A hang-up may come without POLLIN, and only a read then shows the end of the stream.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        // poll ignores a negative descriptor, so the stream still open can go on alone.
        f.fd = -1;
        --open;
        continue;
      }
      // `seen++` stands before the test of `first`, so newlines are counted even when `first` is
      // null.
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n' && seen++ == 0 && first) *first = Clock::now() - start;
    }
  }
  ::waitpid(pid, nullptr, 0);
  // One more than `lines`, for the result line: 4,000,001 after a flood.
  return seen;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("kl-bench-engines-" + std::to_string(::getpid()));
  // hardware_concurrency may return 0 when the count is unknown; the first argument stays at 2 or
  // more.
  kl::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()), 4);
  kl::JobTable jobs(runtime, root.string());

  auto job_run = [&](long lines, Clock::duration* first) {
    auto folder = jobs.make_job_folder().value();
    auto job = jobs.register_job(folder, kl::JobKind::render).value().second;
    auto start = Clock::now();
    jobs.start(job, KL_BENCH_PRINTER, {std::to_string(lines)}, std::chrono::hours(1));
    // Yields instead of sleeping to catch the first progress closely. The state test ends the wait
    // if the job finishes with its progress still at zero.
    if (first) {
      while (job->status().progress == 0.0f && job->status().state == kl::JobState::running) std::this_thread::yield();
      *first = Clock::now() - start;
    }
    while (job->status().state == kl::JobState::running) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Includes up to one 200 µs sleep, or a little more, after the job's end, which is small
    // beside a flood.
    return Clock::now() - start;
  };

  std::vector<double> plain_first, job_first;
  for (int i = 0; i < rounds; ++i) {
    Clock::duration a{}, b{};
    plain_run(1, &a);
    job_run(1, &b);
    plain_first.push_back(ms(a));
    job_first.push_back(ms(b));
  }
  std::printf("start to first line, median of %d: plain %.3f ms, job %.3f ms (%.2fx)\n", rounds, median(plain_first),
              median(job_first), median(job_first) / median(plain_first));

  std::vector<double> plain_rate, job_rate;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    long seen = plain_run(flood_lines, nullptr);
    plain_rate.push_back(double(seen) / std::chrono::duration<double>(Clock::now() - start).count());
    auto took = job_run(flood_lines, nullptr);
    // job_run returns no line count, so the result line is added here to match what plain_run
    // counts.
    job_rate.push_back(double(flood_lines + 1) / std::chrono::duration<double>(took).count());
  }
  std::printf("| Sample lines per second, median of 5 runs of %ld: plain %.0f, job %.0f (%.2f of plain)\n", flood_lines,
              median(plain_rate), median(job_rate), median(job_rate) / median(plain_rate));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
