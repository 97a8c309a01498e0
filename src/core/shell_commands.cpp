/*
 * Answers the small commands a page sends to the shell: program facts, the computer's name, full
 * screen, closing and links out. Handlers that act on a window find it by `call.window`, and
 * replies go through `call.answer`. They finish on the event loop, except that a link is opened by
 * a blocking task, which answers later.
 */
#include "core/shell_commands.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/config.hpp"
#include "kl/build_config.hpp"
#include "platform/app.hpp"
#include "platform/command_args.hpp"

namespace kl {

// Unwanted bytes are dropped, not replaced: " Ann's PC\n" becomes "AnnsPC". Text with nothing to
// keep gives an empty string.
std::string clean_computer_name(std::string_view raw) {
  auto begin = raw.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  auto end = raw.find_last_not_of(" \t\r\n\v\f");
  raw = raw.substr(begin, end - begin + 1);
  std::string out;
  for (char c : raw) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!keep) continue;
    out.push_back(c);
    // The limit counts kept characters, not those read.
    if (out.size() == 40) break;
  }
  return out;
}

std::string computer_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    // A variable that is set, even to nothing, is taken; only invalid text falls through.
    if (const char* v = std::getenv(var); v && valid_utf8(v)) return clean_computer_name(v);
  }
  // Reached only when neither variable holds valid UTF-8; an unreadable file gives an empty name,
  // not an error.
  auto text = read_file_text("/etc/hostname");
  if (!text || !valid_utf8(*text)) return {};
  return clean_computer_name(*text);
}

void cmd_info(CoreCommands& c, CommandCall& call) {
  const ShellConfig& cfg = c.cfg;
  OrderedJson info;
  info["windowId"] = call.window;
  info["suite"] = cfg.suite;
  // The build's own version; `version` below comes from the configuration.
  info["shell"] = build::version;
  info["app"] = cfg.app;
  info["name"] = cfg.name;
  info["version"] = cfg.version;
  info["platform"] = build::os_name;
  info["store"] = cfg.store;
  info["portable"] = cfg.portable;
  info["mobile"] = false;
  call.answer->json_ordered(info);
}

void cmd_device_name(CoreCommands&, CommandCall& call) { call.answer->json(Json(computer_name())); }

void cmd_set_fullscreen(CoreCommands& c, CommandCall& call) {
  auto on = args::required<bool>(call, "on");
  if (!on) return;
  // A missing window, or one already in the wanted state, is left alone and still answers null.
  if (auto* w = c.app.window(call.window); w && w->fullscreen() != *on) w->set_fullscreen(*on);
  call.answer->null();
}

void cmd_is_fullscreen(CoreCommands& c, CommandCall& call) {
  auto* w = c.app.window(call.window);
  call.answer->json(Json(w ? w->fullscreen() : false));
}

void cmd_close_window(CoreCommands& c, CommandCall& call) {
  // Only windows that may close themselves: the sign-in window and app windows.
  if (call.window == "account" || starts_with(call.window, "app-"))
    if (auto* w = c.app.window(call.window)) w->close();
  // A window that may not close itself gets this same null, so the reply does not show whether
  // anything closed.
  call.answer->null();
}

void cmd_open_url(CoreCommands& c, CommandCall& call) {
  auto url = args::required<std::string>(call, "url");
  if (!url) return;
  auto parsed = parse_url(*url);
  if (!parsed) return call.answer->error("error: not a link");
  const auto& s = parsed->scheme;
  // korvelin.localhost names the app scheme on another platform: never a link out.
  if ((s != "http" && s != "https" && s != "mailto") || is_internal_url(*parsed) ||
      parsed->host == "korvelin.localhost")
    return call.answer->error("not_allowed: not a link out");
  // Launching the person's browser runs a program: never on the event-loop thread.
  bool queued = c.runtime.spawn_blocking([&app = c.app, url = parsed->text, answer = call.answer] {
    // `app` is held by reference, so it must outlive the queued task.
    auto opened = app.open_with_system(url);
    if (!opened) return answer->error(opened.error());
    answer->null();
  });
  // The task will never run, so the call is answered here instead.
  if (!queued) call.answer->error(std::string(busy_error));
}

void cmd_test_windows(CoreCommands&, CommandCall& call) { call.answer->error("not in release builds"); }

}  // namespace kl
