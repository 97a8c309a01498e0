/*
 * Routes a call by its name to a handler, run either inline or through the runtime. `add` merges
 * and sorts the rows, `find` searches them, and `dispatch` acts on the row found. Queued work
 * keeps a pointer into the row vector, so adding rows later could leave it dangling.
 */
#include "platform/commands.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <memory>

namespace kl {

namespace {

// Length decides first: "zoom" (4) precedes "apple" (5). Sort and search must share this order.
bool name_less(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void CommandTable::add(std::vector<CommandEntry> rows) {
  for (auto& row : rows) rows_.push_back(std::move(row));
  std::sort(rows_.begin(), rows_.end(), [](const auto& a, const auto& b) { return name_less(a.name, b.name); });
  // Length being the first sort key, the end rows hold the extremes.
  if (!rows_.empty()) shortest_ = rows_.front().name.size(), longest_ = rows_.back().name.size();
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  // Most polls and typos fall outside the known lengths: no search for those.
  if (name.size() < shortest_ || name.size() > longest_) return nullptr;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return name_less(e.name, n); });
  // The search yields the first row not below `name`, which may be another command.
  if (it == rows_.end() || it->name != name) return nullptr;
  return &*it;
}

bool CommandTable::dispatch(CommandCall&& call) const {
  const CommandEntry* entry = find(call.name);
  if (!entry) return false;
  // The work spawned below keeps the command's name: a wait misplaced there names its row.
  ThreadMark naming(thread_role(), entry->name);
  if (entry->runs == Runs::event_loop) {
    entry->handler(call);
    return true;
  }
  // Shared ownership keeps the answer reachable here if queueing fails.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto work = [entry, owned] { entry->handler(*owned); };
  bool queued = false;
  switch (entry->runs) {
    case Runs::task:
      queued = runtime_.spawn(std::move(work));
      break;
    case Runs::outside:
      queued =
          runtime_.spawn_outside(entry->share.name.empty() ? OutsideShare{entry->name} : entry->share, std::move(work));
      break;
    default:
      queued = runtime_.spawn_blocking(std::move(work));
  }
  if (!queued) owned->answer->error(std::string(busy_error));
  return true;
}

}  // namespace kl
