#include "core/startlog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kl/build_config.hpp"

namespace kl {

namespace fs = std::filesystem;

std::atomic<bool> main_page_loaded{false};

namespace {

// Page stages stay apart from the kept marks: the once-per-window rule must hold even
// after the 400 kept marks are full. Bounded like everything pages can grow.
constexpr std::size_t page_stage_limit = 4096;

struct StartLog {
  std::mutex lock;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<StartMark> marks;
  std::string last_stage;
  std::vector<std::string> pending;
  std::size_t pending_dropped = 0;
  std::optional<std::string> path;
  std::set<std::string> page_stages;
};

StartLog& log() {
  static StartLog* instance = new StartLog();  // lives to the very end of the process
  return *instance;
}

std::string process_name() {
  char buf[32] = {0};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (!f) return {};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
  std::fclose(f);
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string thread_label() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "worker";
  // A new thread inherits its creator's name; only names the shell gave count.
  static const std::string inherited = process_name();
  std::string n(name);
  if (n.empty() || n == inherited) return "worker";
  return n;
}

std::string startlog_header() {
  return fmt::format(
      "Korvelin Studio start-up log. This file lists the steps of one start; it has no file names, passwords or "
      "account data. Version {} on {} {}.",
      build::version, build::os_name, build::arch);
}

std::string startlog_line(std::uint64_t ms, std::string_view thread, std::string_view stage) {
  return fmt::format("+{:>6} ms [{}] {}", ms, thread, stage);
}

void append_log_line(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string data(line);
  data.push_back('\n');
  ssize_t ignored = ::write(fd, data.data(), data.size());
  (void)ignored;
  ::close(fd);
}

void startlog_mark(std::string_view stage) {
  auto label = thread_label();
  auto& l = log();
  std::lock_guard guard(l.lock);
  auto elapsed = std::chrono::steady_clock::now() - l.start;
  auto ms = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  auto line = startlog_line(ms, label, stage);
  l.last_stage = std::string(stage);
  if (l.marks.size() < startlog_kept_marks) l.marks.push_back({ms, std::string(stage)});
  if (l.path) {
    append_log_line(*l.path, line);
  } else if (l.pending.size() < startlog_pending_limit) {
    l.pending.push_back(std::move(line));
  } else {
    ++l.pending_dropped;
  }
}

void startlog_open(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  fs::create_directories(p.parent_path(), ec);
  if (fs::is_regular_file(p, ec)) fs::rename(p, p.parent_path() / "startup.previous.log", ec);
  auto& l = log();
  std::lock_guard guard(l.lock);
  append_log_line(path, startlog_header());
  for (const auto& line : l.pending) append_log_line(path, line);
  if (l.pending_dropped)
    append_log_line(path,
                    fmt::format("({} earlier lines were not kept while no data folder was known)", l.pending_dropped));
  l.pending.clear();
  l.pending.shrink_to_fit();
  l.pending_dropped = 0;
  l.path = path;
}

std::vector<StartMark> startlog_marks() {
  auto& l = log();
  std::lock_guard guard(l.lock);
  return l.marks;
}

std::string startlog_last_stage() {
  auto& l = log();
  std::lock_guard guard(l.lock);
  return l.last_stage;
}

std::optional<std::string> startlog_path() {
  auto& l = log();
  std::lock_guard guard(l.lock);
  return l.path;
}

bool startlog_mark_page_stage(const std::string& text) {
  {
    auto& l = log();
    std::lock_guard guard(l.lock);
    if (l.page_stages.size() >= page_stage_limit) return false;
    if (!l.page_stages.insert(text).second) return false;
  }
  startlog_mark(text);
  return true;
}

void startlog_watchdog(const std::function<void(std::chrono::milliseconds)>& sleep) {
  sleep(std::chrono::seconds(20));
  if (main_page_loaded.load()) return;
  startlog_mark(fmt::format(
      "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage before "
      "this line: {}",
      startlog_last_stage()));
}

void start_startlog_watchdog() {
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "startlog-watchdog");
      startlog_watchdog([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (...) {
    // The watchdog only adds a line; a start goes on without it.
  }
}

void startlog_reset_for_tests() {
  auto& l = log();
  std::lock_guard guard(l.lock);
  l.start = std::chrono::steady_clock::now();
  l.marks.clear();
  l.last_stage.clear();
  l.pending.clear();
  l.pending_dropped = 0;
  l.path.reset();
  l.page_stages.clear();
  main_page_loaded = false;
}

}  // namespace kl
