#include "windows/shell_window.hpp"

#include <algorithm>
#include <atomic>

#include "base/embedded.hpp"
#include "base/labels.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/startlog.hpp"
#include "files/file_ops.hpp"
#include "files/grants.hpp"
#include "windows/app_windows.hpp"
#include "windows/places.hpp"
#include "windows/popups.hpp"

namespace kl {

std::string window_app_slug(std::string_view label) { return parse_window_label(label).value_or("app"); }

void on_page_load(const std::string& label, bool finished) {
  if (label == hub_label) {
    if (finished) {
      main_page_loaded = true;
      startlog_mark("main page finished loading");
    } else {
      startlog_mark("main page started loading");
    }
  } else if (starts_with(label, "app-")) {
    startlog_mark("window " + label + (finished ? " page finished loading" : " page started loading"));
  }
}

std::string clean_download_name(std::string_view proposed) {
  std::string name = lossy_utf8(proposed);
  for (char& c : name)
    if (c == '/' || (unsigned char)c < 0x20 || c == 0x7f) c = '_';
  return name;
}

void keep_popup_on_screen(platform::App& app, platform::Window& popup) {
  const auto read_at = popup.outer_position();
  const auto read_size = popup.outer_size();
  if (!read_at || !read_size) return;
  const platform::Point at = *read_at;
  const platform::Size size = *read_size;
  // The rule of saved places, here in physical pixels on the outer rectangle.
  Place shown{at.x, at.y, std::uint32_t(std::max(0, size.width)), std::uint32_t(std::max(0, size.height)), false};
  if (place_on_screen(shown, list_monitors(app))) return;
  std::optional<platform::Monitor> screen;
  if (auto* hub = app.window(hub_label)) screen = hub->current_monitor();
  if (!screen) screen = app.primary_monitor();
  if (!screen) return;
  const platform::Size fitted{std::min(size.width, screen->size.width), std::min(size.height, screen->size.height)};
  popup.set_inner_size(fitted);
  popup.set_outer_position({screen->position.x + (screen->size.width - fitted.width) / 2,
                            screen->position.y + (screen->size.height - fitted.height) / 2});
}

namespace {

std::atomic<std::uint32_t> popup_counter{0};

// Only links that a browser or mail program should take leave the shell; anything else
// (file:, custom handlers) is dropped rather than handed to whatever claims the scheme.
void open_outside(const WindowKit& kit, const std::optional<ParsedUrl>& url) {
  if (!url) return;
  const auto& s = url->scheme;
  if (s != "http" && s != "https" && s != "mailto" && s != "tel") return;
  // The opener starts a program: off the event-loop thread, and its failure is ignored.
  (void)kit.runtime.spawn_blocking([&app = kit.app, text = url->text] { (void)app.open_with_system(text); });
}

// The shell's download callback: the Save panel, and the file chosen enters the grant list
// before the download is written there.
std::function<void(const platform::DownloadRequest&, std::function<void(std::optional<std::string>)>)>
download_callback(const WindowKit& kit, const std::string& label) {
  return
      [&kit, label](const platform::DownloadRequest& request, std::function<void(std::optional<std::string>)> decide) {
        platform::FileDialog panel;
        panel.kind = platform::FileDialog::Kind::save;
        panel.title = "Save";
        panel.folder = request.folder;
        panel.file_name = clean_download_name(request.suggested_name);
        panel.parent = label;
        kit.app.file_dialog(panel, [&kit, decide = std::move(decide)](Result<std::vector<std::string>> picked) {
          if (!picked || picked->empty()) return decide(std::nullopt);
          // Granting writes grants.json: on the blocking pool, and the download goes on once
          // the page may reach the file.
          auto grant_then_go = [&kit, decide, path = picked->front()] {
            grant_file(kit.grants, path);
            kit.app.post([decide, path] { decide(path); });
          };
          if (!kit.runtime.spawn_blocking(grant_then_go)) decide(std::nullopt);
        });
      };
}

// A pop-up of one of the shell's own pages: no bridge, no flags, no callbacks of ours but
// the download's, the step that keeps it on a screen and those that remember its place.
bool open_popup(const WindowKit& kit, const std::string& opener, const platform::NewWindowRequest& request) {
  auto label = "popup-" + std::to_string(popup_counter.fetch_add(1));
  auto& app = kit.app;
  auto& popups = kit.popups;
  platform::WindowOptions o;
  o.label = label;
  o.url = "about:blank";
  o.popup_request = request.popup_request;
  o.callbacks.download = download_callback(kit, label);
  o.callbacks.ready_to_show = [&app, label] {
    if (auto* w = app.window(label)) keep_popup_on_screen(app, *w);
  };
  o.callbacks.title_changed = [&app, &popups, label, opener](const std::string& title) {
    if (auto* w = app.window(label)) on_popup_title(popups, app, opener, *w, title);
  };
  auto on_event = [&app, &popups, label](PopupEvent event) { on_popup_event(popups, app, label, event); };
  o.callbacks.moved_or_resized = [on_event] { on_event(PopupEvent::moved_or_resized); };
  o.callbacks.close_requested = [on_event] { on_event(PopupEvent::close_requested); };
  o.callbacks.destroyed = [on_event] { on_event(PopupEvent::destroyed); };
  auto made = app.create_window(std::move(o));
  if (!made) return false;
  startlog_mark("pop-up window " + label + " opened by window " + opener);
  popups.opened(label, {opener, window_app_slug(opener), std::nullopt});
  return true;
}

}  // namespace

platform::WindowOptions build_shell_window(const WindowKit& kit, const std::string& label, const std::string& url,
                                           const std::string& title) {
  platform::WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = title;
  if (auto dir = webview_data_dir()) o.data_dir = *dir;
  o.min_size = min_window_size;
  o.inner_size = default_window_size;
  o.init_scripts.push_back(kit.shell_flags);
  if (auto bridge = embedded_file("bridge.js")) o.init_scripts.emplace_back(*bridge);
  if (auto dialogs = embedded_file("dialogs.js")) o.init_scripts.emplace_back(*dialogs);

  auto& app = kit.app;
  o.callbacks.page_started = [label](const std::string&) { on_page_load(label, false); };
  o.callbacks.page_loaded = [label](const std::string&) { on_page_load(label, true); };
  o.callbacks.title_changed = [&app, label](const std::string& page_title) {
    if (page_title.empty()) return;
    if (auto* window = app.window(label)) window->set_title(page_title);
  };
  o.callbacks.navigation = [&kit](const std::string& target) {
    auto parsed = parse_url(target);
    if (parsed && is_internal_url(*parsed)) return platform::NavigationPolicy::allow;
    // Anything else belongs in the person's browser; the window stays on its page.
    open_outside(kit, parsed);
    return platform::NavigationPolicy::deny;
  };
  o.callbacks.new_window = [&kit, label](const platform::NewWindowRequest& request) {
    auto parsed = parse_url(request.url);
    if (!parsed || !is_internal_url(*parsed)) {
      open_outside(kit, parsed);
      return false;
    }
    return open_popup(kit, label, request);
  };
  o.callbacks.download = download_callback(kit, label);
  return o;
}

}  // namespace kl
