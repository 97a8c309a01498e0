#include "updates/commands.hpp"

#include "platform/command_args.hpp"

namespace kl {

namespace {

void status(UpdateCommands& c, CommandCall& call) { call.answer->json_text(c.updates.status().dump()); }

void set_auto(UpdateCommands& c, CommandCall& call) {
  auto on = args::required<bool>(call, "on");
  if (!on) return;
  c.updates.change_prefs([&](Prefs& p) {
    p.auto_check = *on;
    return true;
  });
  status(c, call);
}

void check(UpdateCommands& c, CommandCall& call) {
  check_for_update(c.check, true, [answer = call.answer](Result<std::optional<std::string>> result) {
    if (!result) return answer->error(result.error());
    // After an install the shell is ending: the call is left to settle as it goes.
    if (*result) answer->json(Json(**result));
  });
}

// Setting the choice writes updates.json, which waits on the disk.
constexpr CommandRow<UpdateCommands> rows[] = {
    {"kl_updates_status", status, Runs::event_loop},
    {"kl_updates_set_auto", set_auto, Runs::blocking},
    // Waits on the feed and the download; the person's answer continues it.
    {"kl_updates_check", check, Runs::outside},
};

}  // namespace

std::vector<CommandEntry> update_commands(UpdateCommands& context) {
  return bind_commands<UpdateCommands>(context, rows, updates_share);
}

}  // namespace kl
