/*
 * Serves the start-up log to the app's windows: one command records a page's stage, one sums up
 * the timings as JSON, and one returns the end of the log's text. Page marks pass a fixed list of
 * stages and a check of the window's label, then go through the once-only rule in startlog.cpp.
 * The summary searches the marks in memory, while the text is read from the file.
 */
#include "core/startlog_commands.hpp"

#include <filesystem>

#include "base/fs.hpp"
#include "base/labels.hpp"
#include "base/text.hpp"
#include "core/startlog.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t text_limit = 65536;
constexpr std::uint64_t budget_window_ms = 1000;
constexpr std::uint64_t budget_usable_ms = 3000;
}  // namespace

// Limits what a label can put into the log: "app-notes-2" passes, "app-Notes" does not because of
// its capital.
bool page_stage_window(std::string_view label) {
  if (label == hub_label) return true;
  if (!starts_with(label, "app-") || label.size() > 40) return false;
  for (char c : label)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

void cmd_startlog_mark(CoreCommands&, CommandCall& call) {
  auto stage = args::required<std::string>(call, "stage");
  if (!stage) return;
  // Exact matches only, so a page cannot write text of its own into the log.
  if (*stage != "app module running" && *stage != "first drawing paint") return call.answer->json(false);
  if (!page_stage_window(call.window)) return call.answer->json(false);
  call.answer->json(startlog_mark_page_stage(*stage + " (" + call.window + ")"));
}

std::string startlog_summary_json() { return startlog_summary_json(startlog_marks()); }

std::string startlog_summary_json(const std::vector<StartMark>& marks) {
  // Matches by prefix because page stages end in their window, as in "first drawing paint
  // (app-notes)". Marks are in time order, so the first match is the earliest from any window.
  auto first = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
    for (const auto& m : marks)
      if (starts_with(m.stage, prefix)) return m.ms;
    return std::nullopt;
  };
  auto window_built = first("setup: main window built");
  auto first_request = first("first page request");
  auto page_loaded = first("main page finished loading");
  auto module_running = first("app module running");
  auto first_paint = first("first drawing paint");
  // Takes the furthest step reached. With no paint, the module at 2400 and the page at 1900, the
  // total is 2400, within the 3000 budget.
  auto total = first_paint ? first_paint : module_running ? module_running : page_loaded;

  auto num = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
  // A step that was not recorded gives null, not false; a time equal to the budget is still within
  // it.
  auto within = [](std::optional<std::uint64_t> v, std::uint64_t budget) {
    return v ? (*v <= budget ? "true" : "false") : "null";
  };
  return "{\"windowBuiltMs\":" + num(window_built) + ",\"firstRequestMs\":" + num(first_request) +
         ",\"pageLoadedMs\":" + num(page_loaded) + ",\"moduleRunningMs\":" + num(module_running) +
         ",\"firstPaintMs\":" + num(first_paint) + ",\"totalMs\":" + num(total) +
         ",\"windowWithinBudget\":" + within(window_built, budget_window_ms) +
         ",\"usableWithinBudget\":" + within(total, budget_usable_ms) +
         ",\"budgetWindowMs\":" + std::to_string(budget_window_ms) +
         ",\"budgetUsableMs\":" + std::to_string(budget_usable_ms) + "}";
}

void cmd_startlog_summary(CoreCommands&, CommandCall& call) { call.answer->json(Json(startlog_summary_json())); }

std::string startlog_text(bool previous) {
  auto path = startlog_path();
  if (!path) return {};
  fs::path p(*path);
  if (previous) p = p.parent_path() / "startup.previous.log";
  // A few bytes more than the limit, so that a character cut at the seek is dropped
  // whole by the cut below rather than making the text invalid.
  auto text = read_file_tail(p, text_limit + 3);
  if (!text) return {};
  std::string_view view = *text;
  // A longer text may begin inside a character, so leading continuation bytes (binary 10xxxxxx)
  // are dropped. A shorter one was not cut, and a stray byte at its start fails the check below.
  if (text->size() > text_limit)
    while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) view.remove_prefix(1);
  if (!valid_utf8(view)) return {};
  return std::string(utf8_tail(view, text_limit));
}

void cmd_startlog_text(CoreCommands&, CommandCall& call) {
  auto previous = args::optional<bool>(call, "previous");
  // The outer optional is empty when the argument could not be read; the inner one when it was
  // left out, which means the current log.
  if (!previous) return;
  call.answer->json(Json(startlog_text(previous->value_or(false))));
}

}  // namespace kl
