#pragma once
// The start-up log: every step of a start, stamped with the milliseconds since the
// process began and the recording thread, written to startup.log in the data folder.
// It never holds file names, passwords or account data.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kl {

struct StartMark {
  std::uint64_t ms;
  std::string stage;
};

inline constexpr std::size_t startlog_kept_marks = 400;
// Lines that wait for the file while there is none; a run without a data folder keeps
// marking for its whole life, so this must not grow without end.
inline constexpr std::size_t startlog_pending_limit = 2000;

// Records one step. Any thread; never fails.
void startlog_mark(std::string_view stage);

// Attaches the log file (once, by setup): moves the previous start's log aside, writes
// the header and every line marked so far.
void startlog_open(const std::string& path);

void append_log_line(const std::string& path, std::string_view line);

std::string startlog_header();
std::string startlog_line(std::uint64_t ms, std::string_view thread, std::string_view stage);

// Copies of the log's state, under its lock.
std::vector<StartMark> startlog_marks();
std::string startlog_last_stage();
std::optional<std::string> startlog_path();

// A page stage ("app module running (main)") is recorded once per window. Answers false
// when that text was recorded before (or the table of page stages is full).
bool startlog_mark_page_stage(const std::string& text);

// Set by the hub's page-load callback; read by the watchdog.
extern std::atomic<bool> main_page_loaded;

struct WatchdogLimits {
  std::chrono::milliseconds setup{std::chrono::seconds(20)};  // from setup's start to the hub window
  std::chrono::milliseconds page{std::chrono::seconds(20)};   // from the hub window to its page's load
};

// The start-up watchdog: one thread, owned, started when setup begins, so that a start
// stuck inside setup leaves a line too, not only one whose page never loads. Each look
// happens once; the object stops the thread and joins it when it goes.
class StartWatchdog {
 public:
  explicit StartWatchdog(WatchdogLimits limits = {});
  ~StartWatchdog();
  StartWatchdog(const StartWatchdog&) = delete;
  StartWatchdog& operator=(const StartWatchdog&) = delete;

  // The hub window exists: the page's time starts now.
  void window_built();
  // Waits until the thread has made its looks and ended (tests).
  void wait_until_done();

 private:
  void watch();

  const WatchdogLimits limits_;
  const std::chrono::steady_clock::time_point began_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> built_;
  bool stopping_ = false;
  std::thread thread_;
};

// The label of the calling thread in the log, kept apart from the system's thread name:
// Linux thread names hold 15 characters, and the log's labels may be longer. `label`
// must live for the whole process (a literal). The system name gets the first 15.
void set_thread_label(const char* label);

// The thread label of the caller: its label, else "main", the thread's own name, or
// "worker".
std::string thread_label();

// The line of a fatal error, written while the process may be in any state: inside a
// signal handler, inside malloc, with the log's lock held by the crashed thread. It takes
// no lock and allocates nothing: the line is formatted on the stack and written with one
// write(2) to a descriptor opened when the log file was attached (and to standard
// error when asked). The mark is not kept in memory: the process is ending.
void startlog_write_fatal(std::string_view stage, bool also_to_stderr) noexcept;

// A text built in a fixed buffer, for code that may not allocate (signal handlers).
// What does not fit is cut.
class FixedText {
 public:
  FixedText& add(std::string_view text) noexcept;
  FixedText& add_decimal(std::uint64_t value, std::size_t width = 0) noexcept;
  FixedText& add_hex(std::uintptr_t value) noexcept;
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char data_[1024];
  std::size_t size_ = 0;
};

// Tests only: forget every mark and the file, as at process start.
void startlog_reset_for_tests();
// Tests only: runs `inside` while holding the log's lock, as a mark does.
void startlog_while_locked_for_tests(const std::function<void()>& inside);

}  // namespace kl
