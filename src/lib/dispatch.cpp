/*
 * Finds a command by its exact name and runs its handler where its row says. The facilities' lists
 * are merged and sorted on the first lookup that needs them; after that the table is only read, so
 * lookups need no lock and returned entry pointers stay valid.
 */
#include "lib/dispatch.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "lib/runtime.hpp"
#include "lib/shell.hpp"

namespace kl {

namespace {

// Names outside these lengths are refused before the table is searched, so a command with a
// shorter or longer name needs the bounds widened or it is never found.
constexpr std::size_t min_name = 7;   // kl_info, kl_stat
constexpr std::size_t max_name = 24;  // kl_create_file_exclusive

bool name_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Sorted by length, then bytes, once; lookups are a binary search over string_views.
const std::vector<CommandEntry>& table() {
  static const std::vector<CommandEntry> rows = [] {
    std::vector<CommandEntry> all;
    for (auto part : {core_commands(), file_commands(), launch_commands(), test_commands()})
      all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return name_less(a.name, b.name); });
    return all;
  }();
  return rows;
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < min_name || name.size() > max_name) return nullptr;
  const auto& rows = table();
  // The search must use the same order as the sort: by length first, so "kl_stat" comes before
  // "kl_info2".
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return name_less(e.name, n); });
  if (it == rows.end() || it->name != name) return nullptr;
  return &*it;
}

bool dispatch_command(Shell& shell, CommandCall&& call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  switch (entry->runs) {
    case Runs::event_loop:
      entry->handler(shell, call);
      break;
    case Runs::task:
    case Runs::blocking: {
      // The handler runs after this function has returned, so the call moves to the heap. The
      // shared_ptr also keeps the lambda copyable, as std::function requires; shell is held by
      // reference and must outlive the work.
      auto owned = std::make_shared<CommandCall>(std::move(call));
      auto work = [&shell, handler = entry->handler, owned] { handler(shell, *owned); };
      if (entry->runs == Runs::task)
        shell.runtime.spawn(std::move(work));
      else
        shell.runtime.spawn_blocking(std::move(work));
      break;
    }
  }
  return true;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace kl
