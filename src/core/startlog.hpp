#pragma once
// The start-up log: every step of a start, stamped with the milliseconds since the
// process began and the recording thread, written to startup.log in the data folder.
// It never holds file names, passwords or account data.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The watchdog's one look, 20 s after the hub window was built. `sleep` is injectable
// so tests need not wait.
void startlog_watchdog(const std::function<void(std::chrono::milliseconds)>& sleep);
// Starts the watchdog on a thread named "startlog-watchdog"; a failure is ignored.
void start_startlog_watchdog();

// The thread label of the caller: "main", the thread's own name, or "worker".
std::string thread_label();

// Tests only: forget every mark and the file, as at process start.
void startlog_reset_for_tests();

}  // namespace kl
