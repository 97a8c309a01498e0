#include "windows/commands.hpp"

#include "base/labels.hpp"
#include "platform/command_args.hpp"
#include "windows/popups.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

constexpr std::string_view off_text = "off: not the suite";

// `args`: an object {app, paths, search}, or the three values as an array in that order.
std::optional<OpenArgs> read_open_args(CommandCall& call) {
  auto given = args::required<Json>(call, "args");
  if (!given) return std::nullopt;
  const Json* app = nullptr;
  const Json* paths = nullptr;
  const Json* search = nullptr;
  if (given->is_object()) {
    auto at = [&](const char* key) -> const Json* {
      auto it = given->find(key);
      return it == given->end() ? nullptr : &*it;
    };
    app = at("app");
    paths = at("paths");
    search = at("search");
  } else if (given->is_array() && given->size() == 3) {
    app = &(*given)[0];
    paths = &(*given)[1];
    search = &(*given)[2];
  } else {
    args::refuse(call, "args", args::type_message(*given, "struct OpenArgs"));
    return std::nullopt;
  }
  auto refuse = [&](std::string_view reason) {
    args::refuse(call, "args", reason);
    return std::nullopt;
  };
  OpenArgs out;
  if (!app) return refuse("missing field `app`");
  if (!app->is_string()) return refuse(args::type_message(*app, "a string"));
  out.app = app->get<std::string>();
  if (paths && !paths->is_null()) {
    if (!paths->is_array()) return refuse(args::type_message(*paths, "a sequence"));
    for (const auto& p : *paths) {
      if (!p.is_string()) return refuse(args::type_message(p, "a string"));
      out.paths.push_back(p.get<std::string>());
    }
  }
  if (search && !search->is_null()) {
    if (!search->is_string()) return refuse(args::type_message(*search, "a string"));
    out.search = search->get<std::string>();
  }
  return out;
}

void cmd_open(AppWindows& c, CommandCall& call) {
  auto open = read_open_args(call);
  if (!open) return;
  auto label = open_app_window(c, call.window, *open);
  if (!label) return call.answer->error(label.error());
  call.answer->json_ordered(OrderedJson{{"id", *label}});
}

void cmd_list(AppWindows& c, CommandCall& call) {
  if (!c.suite.suite_mode()) return call.answer->error(std::string(off_text));
  call.answer->json_ordered(window_list(c.kit.app));
}

void focus(CommandCall& call, platform::Window* window, std::string_view missing) {
  if (!window) return call.answer->error(std::string(missing));
  auto shown = bring_to_front(*window);
  if (!shown) return call.answer->error(shown.error());
  call.answer->null();
}

void cmd_focus(AppWindows& c, CommandCall& call) {
  if (!c.suite.suite_mode()) return call.answer->error(std::string(off_text));
  auto id = args::required<std::string>(call, "id");
  if (!id) return;
  // Only the suite's windows: pop-ups and the sign-in window are not the hub's to raise.
  if (!parse_window_label(*id)) return call.answer->error("unknown window");
  focus(call, c.kit.app.window(*id), "unknown window");
}

void cmd_focus_hub(AppWindows& c, CommandCall& call) {
  if (!c.suite.suite_mode()) return call.answer->error(std::string(off_text));
  focus(call, c.kit.app.window(hub_label), "no hub");
}

// Any window: the blocks of its app that were out when an opener of that app closed.
void cmd_popup_restore(AppWindows& c, CommandCall& call) {
  call.answer->json_ordered(OrderedJson(popup_restore(c.kit.popups, call.window)));
}

// Opening checks files and grants them, then waits for the event loop to build the window:
// the blocking pool, never a worker that must not block.
const CommandRow<AppWindows> window_rows[] = {
    {"kl_windows_open", cmd_open, Runs::blocking},
    {"kl_windows_list", cmd_list, Runs::event_loop},
    {"kl_windows_focus", cmd_focus, Runs::event_loop},
    {"kl_windows_focus_hub", cmd_focus_hub, Runs::event_loop},
    {"kl_popup_restore", cmd_popup_restore, Runs::event_loop},
};

}  // namespace

std::vector<CommandEntry> window_commands(AppWindows& context) {
  return bind_commands<AppWindows>(context, window_rows);
}

}  // namespace kl
