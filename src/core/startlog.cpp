/*
 * Keeps timed start-up steps in memory and in a log file, guarded by one lock in a StartLog made
 * on first use. A mark goes straight to the file once startlog_open has set its path; until then
 * its line waits in a bounded queue, which startlog_open writes out first so that the file keeps
 * the order of the marks. The fatal path reads only atomics, the process name and the thread's
 * label, so it can run while the lock is held. The watchdog thread waits for the window, then for
 * the page, and adds a mark when either is late.
 */
#include "core/startlog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/signal_stack.hpp"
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
  // Kept apart from `marks`, so the watchdog can still name the newest stage once `marks` is full.
  std::string last_stage;
  std::vector<std::string> pending;
  std::size_t pending_dropped = 0;
  // Empty until startlog_open; its presence decides whether a mark is written or queued.
  std::optional<std::string> path;
  std::set<std::string> page_stages;
};

// What a fatal error needs, readable without the lock: the log's zero on the monotonic
// clock, the descriptor of the attached file, and the process's own name (which a new
// thread carries until it names itself).
std::atomic<std::int64_t> start_ns{0};
std::atomic<int> fatal_fd{-1};
char process_name[16] = {0};

// Read from signal handlers: the executable's own TLS, never allocated on first use.
thread_local const char* this_thread_label __attribute__((tls_model("initial-exec"))) = nullptr;

// Counts from the steady clock's own epoch, so the result can be subtracted from monotonic_ns().
std::int64_t since_epoch_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// steady_clock is CLOCK_MONOTONIC; clock_gettime may be called from a signal handler.
std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The kernel ends the name with a newline. It is cut off because label_of_this_thread compares
// this text with the name from prctl, which has none.
void read_process_name() {
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (!f) return;
  if (!std::fgets(process_name, sizeof process_name, f)) process_name[0] = 0;
  std::fclose(f);
  if (char* nl = std::strchr(process_name, '\n')) *nl = 0;
}

// The first call sets the log's zero and reads the process name; the static's initialisation makes
// that happen once, even when several threads arrive together.
StartLog& log() {
  static StartLog* instance = [] {
    read_process_name();
    auto* made = new StartLog();  // lives to the very end of the process
    start_ns = since_epoch_ns(made->start);
    return made;
  }();
  return *instance;
}

// The label rule without allocation; `name` holds the system's thread name when that is
// the label.
const char* label_of_this_thread(char (&name)[16]) noexcept {
  if (this_thread_label) return this_thread_label;
  // On Linux the first thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  if (::prctl(PR_GET_NAME, name) != 0) return "worker";
  name[15] = 0;
  // A new thread inherits its creator's name; only names the shell gave count.
  if (name[0] == 0 || std::strcmp(name, process_name) == 0) return "worker";
  return name;
}

// Continues after a short write and retries when a signal interrupts. Any other failure ends it
// quietly, since a fatal error has nowhere left to report to.
void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

// Only the pointer is kept, so that reading the label in a signal handler needs no copy. The
// system name is cut to 15 bytes because pthread_setname_np refuses longer ones:
// "startlog-watchdog" becomes "startlog-watchd".
void set_thread_label(const char* label) {
  this_thread_label = label;
  char system_name[16] = {0};
  std::memcpy(system_name, label, std::min(std::strlen(label), sizeof system_name - 1));
  pthread_setname_np(pthread_self(), system_name);
}

std::string thread_label() {
  // Makes sure the process name has been read before the label rule compares against it.
  log();
  char name[16] = {0};
  return label_of_this_thread(name);
}

std::string startlog_header() {
  return fmt::format(
      "Korvelin Studio start-up log. This file lists the steps of one start; it has no file names, passwords or "
      "account data. Version {} on {} {}.",
      build::version, build::os_name, build::arch);
}

// Pads the time to six places: 1234 ms on the main thread gives "+  1234 ms [main] " and the
// stage. startlog_write_fatal builds the same shape by hand, so change both together.
std::string startlog_line(std::uint64_t ms, std::string_view thread, std::string_view stage) {
  return fmt::format("+{:>6} ms [{}] {}", ms, thread, stage);
}

// Opens and closes the file for each line. The newline joins the text before the write, and
// O_APPEND puts it at the current end. When the file cannot be opened the line is dropped.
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
  auto& l = log();
  auto label = thread_label();
  std::lock_guard guard(l.lock);
  // Time is taken under the lock, so the order of the marks is also the order of their times.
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
  // Runs before `path` is set, so marks made meanwhile are queued and cannot land in the old file.
  // A failed rename is ignored, and the new lines then follow the old ones.
  if (fs::is_regular_file(p, ec)) fs::rename(p, p.parent_path() / "startup.previous.log", ec);
  auto& l = log();
  // Held until `path` is set: a mark from another thread waits here and is written after the
  // queued lines, neither lost nor ahead of them.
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
  // The one descriptor that stays open: a fatal error cannot safely open a file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The new descriptor is in place before the old one is closed. If the open failed, -1 is stored
  // and startlog_write_fatal skips the file.
  if (int old = fatal_fd.exchange(fd); old >= 0) ::close(old);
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

// The insert under the lock decides which of two equal calls records the stage. The inner block
// must end before startlog_mark, which takes the same non-recursive lock.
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

FixedText& FixedText::add(std::string_view text) noexcept {
  // Copies no more than the room left: with 1020 bytes used, a 10-byte text adds 4.
  auto n = std::min(text.size(), sizeof data_ - size_);
  std::memcpy(data_ + size_, text.data(), n);
  size_ += n;
  return *this;
}

FixedText& FixedText::add_decimal(std::uint64_t value, std::size_t width) noexcept {
  // Twenty digits hold the largest 64-bit value. They are produced last digit first and added in
  // reverse; the do loop makes 0 print as "0".
  char digits[20];
  std::size_t n = 0;
  do digits[n++] = char('0' + value % 10);
  while ((value /= 10) != 0);
  for (std::size_t pad = n; pad < width; ++pad) add(" ");
  while (n > 0) add(std::string_view(&digits[--n], 1));
  return *this;
}

// Fills from the end, one hex digit per four bits, with leading zeros kept: with 8-byte pointers
// 0x1f becomes 0x000000000000001f.
FixedText& FixedText::add_hex(std::uintptr_t value) noexcept {
  char digits[2 + 2 * sizeof value] = {'0', 'x'};
  for (std::size_t i = 0; i < 2 * sizeof value; ++i)
    digits[sizeof digits - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
  return add(std::string_view(digits, sizeof digits));
}

void startlog_write_fatal(std::string_view stage, bool also_to_stderr) noexcept {
  char name[16] = {0};
  const char* label = label_of_this_thread(name);
  // A negative difference is raised to 0 before the cast, which would otherwise turn it into a
  // huge number.
  auto ms = std::uint64_t(std::max<std::int64_t>(0, monotonic_ns() - start_ns.load())) / 1'000'000;
  // The mark's line, "+{:>6} ms [{}] {}", by hand.
  FixedText line;
  line.add("+").add_decimal(ms, 6).add(" ms [").add(label).add("] ").add(stage).add("\n");
  if (int fd = fatal_fd.load(); fd >= 0) write_all(fd, line.view());
  if (also_to_stderr) write_all(STDERR_FILENO, line.view());
}

StartWatchdog::StartWatchdog(WatchdogLimits limits) : limits_(limits), began_(std::chrono::steady_clock::now()) {
  try {
    // Started in the body, when the other members are already built, because watch() uses them at
    // once.
    thread_ = std::thread([this] {
      set_thread_label("startlog-watchdog");
      use_signal_stack();
      watch();
    });
  } catch (const std::system_error&) {
    // The watchdog only adds lines; a start goes on without it.
  }
}

StartWatchdog::~StartWatchdog() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock, so the thread cannot check the flag, miss the notification and then
    // sleep on.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StartWatchdog::window_built() {
  {
    std::lock_guard guard(lock_);
    // Only the first call counts; a later one does not move the page's deadline.
    if (!built_) built_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void StartWatchdog::wait_until_done() {
  if (thread_.joinable()) thread_.join();
}

void StartWatchdog::watch() {
  std::unique_lock guard(lock_);
  auto built_or_stopping = [this] { return stopping_ || built_.has_value(); };
  // False means the deadline passed with neither event. The limit runs from construction, not from
  // when the thread got going.
  if (!changed_.wait_until(guard, began_ + limits_.setup, built_or_stopping)) {
    // Released while marking, so window_built and the destructor do not wait for the file write.
    // The last stage is read before startlog_mark replaces it with this line.
    guard.unlock();
    startlog_mark(fmt::format(
        "WATCHDOG 20 s after setup began and the main window is not built yet; last stage before this line: {}",
        startlog_last_stage()));
    guard.lock();
    // No deadline this time: the page's look needs the time the window was built, however late
    // that is.
    changed_.wait(guard, built_or_stopping);
  }
  if (stopping_) return;
  // One look, 20 s after the window was built; a page that finishes later adds nothing.
  if (changed_.wait_until(guard, *built_ + limits_.page, [this] { return stopping_; })) return;
  guard.unlock();
  if (main_page_loaded.load()) return;
  startlog_mark(fmt::format(
      "WATCHDOG 20 s after the window was built and the main page has not finished loading; last stage before "
      "this line: {}",
      startlog_last_stage()));
}

void startlog_reset_for_tests() {
  auto& l = log();
  std::lock_guard guard(l.lock);
  l.start = std::chrono::steady_clock::now();
  start_ns = since_epoch_ns(l.start);
  l.marks.clear();
  l.last_stage.clear();
  l.pending.clear();
  l.pending_dropped = 0;
  l.path.reset();
  l.page_stages.clear();
  main_page_loaded = false;
  if (int old = fatal_fd.exchange(-1); old >= 0) ::close(old);
}

// `inside` must not call startlog_mark or the state readers, which would wait for the lock this
// thread already holds.
void startlog_while_locked_for_tests(const std::function<void()>& inside) {
  auto& l = log();
  std::lock_guard guard(l.lock);
  inside();
}

}  // namespace kl
