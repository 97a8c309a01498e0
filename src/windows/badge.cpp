/*
 * Turns the sync state reported by the hub page into a short text and sets it as the hub window's
 * badge. The command reads its arguments, sync_badge picks the text from the state word, and
 * badge_count_text shortens a large count.
 */
#include "windows/badge.hpp"

#include <array>

#include "base/labels.hpp"
#include "platform/app.hpp"
#include "platform/command_args.hpp"

namespace kl {

std::string badge_count_text(std::uint32_t count) { return count < 100 ? std::to_string(count) : "99+"; }

// The word decides first, the count second: "waiting" with 120 gives "99+", with 0 or no count
// nothing, and "failed" gives "!" whatever the count.
std::optional<std::string> sync_badge(std::string_view state, std::optional<std::uint32_t> waiting) {
  constexpr std::array<std::string_view, 3> counting{"saving", "waiting", "offline"};
  constexpr std::array<std::string_view, 5> needs_person{"signin", "paused", "failed", "problem", "conflict"};
  for (auto word : counting)
    if (state == word) return waiting && *waiting != 0 ? std::optional(badge_count_text(*waiting)) : std::nullopt;
  for (auto word : needs_person)
    if (state == word) return "!";
  // "synced", "off" and any word this shell does not know.
  return std::nullopt;
}

void cmd_sync_badge(BadgeCommands& c, CommandCall& call) {
  auto state = args::required<std::string>(call, "state");
  if (!state) return;
  auto waiting = args::optional<std::uint32_t>(call, "waiting");
  if (!waiting) return;
  // Counted by the page beside the waiting saves, and not shown.
  if (!args::optional<std::uint32_t>(call, "problems")) return;
  // Another window's call leaves the badge alone and is answered false.
  if (call.window != hub_label) return call.answer->json(Json(false));
  auto* hub = c.app.window(hub_label);
  if (hub) hub->set_badge(sync_badge(*state, *waiting).value_or(""));
  // True means there was a hub window to carry the badge.
  call.answer->json(Json(hub != nullptr));
}

namespace {
const CommandRow<BadgeCommands> badge_rows[] = {
    {"kl_sync_badge", cmd_sync_badge, Runs::event_loop},
};
}  // namespace

std::vector<CommandEntry> badge_commands(BadgeCommands& c) { return bind_commands<BadgeCommands>(c, badge_rows); }

}  // namespace kl
