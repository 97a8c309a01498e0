#pragma once
// Routing of page-to-shell commands by exact name. Each facility lists its commands as
// rows bound to the state it works on; the program's assembly puts the lists together.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "platform/command.hpp"

namespace kl {

enum class Runs {
  event_loop,  // answers during the call, on the event-loop thread
  task,        // a task on the async runtime's workers
  blocking,    // a task whose work runs on the blocking pool
  outside,     // as blocking, for work that waits on an outside party (a website, a LAN
               // host, a provider, a device, a print tool): within its facility's share of
               // the pool, past which it answers the busy error
};

// How a command takes a large raw body.
enum class Body {
  copied,    // as `Bytes` of its own
  in_place,  // as a `BodyView` where the platform has it: nothing the command checks
             // depends on the bytes, which the page may still change
};

struct CommandEntry {
  std::string_view name;
  std::function<void(CommandCall&)> handler;
  Runs runs;
  Body body = Body::copied;
  // The share of the blocking pool that `Runs::outside` takes; unnamed: the command's own.
  OutsideShare share = {};
};

// A facility's table row: a plain handler taking the facility's own context.
template <class Context>
struct CommandRow {
  std::string_view name;
  void (*handler)(Context&, CommandCall&);
  Runs runs;
  Body body = Body::copied;
};

// The rows bound to `context`, which must outlive the table. The facility's rows that wait
// on outside parties (`Runs::outside`) hold places of `share` among them.
template <class Context>
std::vector<CommandEntry> bind_commands(Context& context, std::span<const CommandRow<Context>> rows,
                                        OutsideShare share = {}) {
  std::vector<CommandEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back({row.name, [&context, handler = row.handler](CommandCall& call) { handler(context, call); }, row.runs,
                   row.body, row.runs == Runs::outside ? share : OutsideShare{}});
  return out;
}

// The platform's text for an unknown name.
std::string command_not_found(std::string_view name);

// The answer of a command whose queue is full: the page may try again.
inline constexpr std::string_view busy_error = "busy: too many calls at once, try again";

class CommandTable {
 public:
  explicit CommandTable(Runtime& runtime) : runtime_(runtime) {}
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Adds a facility's rows; only while the table is built, before the first call.
  void add(std::vector<CommandEntry> rows);

  // The known command of that exact name, or none. Allocates nothing.
  const CommandEntry* find(std::string_view name) const;
  // Whether the command of that name takes a large raw body in place.
  bool body_in_place(std::string_view name) const {
    const CommandEntry* entry = find(name);
    return entry && entry->body == Body::in_place;
  }

  // Hands the call to its handler on the thread its row names; false for an unknown name
  // (the call's answer is left untouched for the platform to refuse). A full pool, or a
  // full share of it, answers the busy error.
  bool dispatch(CommandCall&& call) const;

 private:
  Runtime& runtime_;
  std::vector<CommandEntry> rows_;  // sorted by length, then bytes
  std::size_t shortest_ = 0, longest_ = 0;
};

}  // namespace kl
