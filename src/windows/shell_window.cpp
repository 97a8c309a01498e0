#include "windows/shell_window.hpp"

#include <atomic>

#include "base/embedded.hpp"
#include "base/labels.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/startlog.hpp"
#include "files/grants.hpp"
#include "windows/app_windows.hpp"
#include "windows/places.hpp"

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

// A pop-up of one of the shell's own pages: no bridge, no flags, no callbacks of ours.
bool open_popup(platform::App& app, const std::string& opener, const platform::NewWindowRequest& request) {
  auto label = "popup-" + std::to_string(popup_counter.fetch_add(1));
  platform::WindowOptions o;
  o.label = label;
  o.url = "about:blank";
  o.popup_request = request.popup_request;
  auto made = app.create_window(std::move(o));
  if (!made) return false;
  startlog_mark("pop-up window " + label + " opened by window " + opener);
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
  o.callbacks.new_window = [&kit, &app, label](const platform::NewWindowRequest& request) {
    auto parsed = parse_url(request.url);
    if (!parsed || !is_internal_url(*parsed)) {
      open_outside(kit, parsed);
      return false;
    }
    return open_popup(app, label, request);
  };
  o.callbacks.download = [&kit, label](const platform::DownloadRequest& request,
                                       std::function<void(std::optional<std::string>)> decide) {
    platform::FileDialog panel;
    panel.kind = platform::FileDialog::Kind::save;
    panel.title = "Save";
    panel.file_name = request.suggested_name;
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
  return o;
}

}  // namespace kl
