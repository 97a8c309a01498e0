/*
 * Opens, watches and lists the suite's windows. A label such as app-notes-3 ties the steps
 * together: open_app_window makes it, the window callbacks capture it and look their window up by
 * it when they run, and parse_window_label reads the slug back out. Opening checks the request on
 * the caller's thread and then builds on the event loop; a drop goes the other way, sorted on a
 * blocking thread and posted back to the loop. Places are kept in Suite under the slug, so windows
 * of one app share a place, while launch paths belong to one label.
 */
#include "windows/app_windows.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/fs.hpp"
#include "base/labels.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/startlog.hpp"
#include "files/grants.hpp"
#include "protocol/app_files.hpp"
#include "windows/places.hpp"
#include "windows/popups.hpp"
#include "windows/suite.hpp"

namespace kl {

std::optional<std::string> parse_window_label(std::string_view label) {
  if (label == hub_label) return "studio";
  if (!starts_with(label, "app-")) return std::nullopt;
  auto rest = label.substr(4);
  // The last dash splits slug from number, so app-a-b-12 gives "a-b".
  auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = rest.substr(dash + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  // Only digits get here, so what can still fail is the range: app-notes-4294967296 is no suite
  // window.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

std::optional<std::string> webview_data_dir() {
  const auto& portable = portable_folder();
  if (!portable) return std::nullopt;
  return (std::filesystem::path(*portable) / "webview2").string();
}

namespace {

constexpr std::size_t max_slug = 32;
constexpr std::size_t max_search = 512;
constexpr std::uint64_t max_addon_bytes = std::uint64_t(16) << 20;

// Letters and digits only, so the slug can be joined into a path without adding a separator or a
// dot. "studio" is refused because parse_window_label gives that name to the hub.
bool well_formed_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > max_slug || slug == "studio") return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Empty, or a query with its "?" in front, ready to be appended to the start URL. A "#" would end
// the query and begin a fragment.
bool good_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > max_search || search.front() != '?') return false;
  return std::all_of(search.begin(), search.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e && c != '#' && c != '\\';
  });
}

// Bytes that are not UTF-8 become replacement characters; with the default handler dump would
// throw on them.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Checks come first, so a refused request uses up no window number and stores no launch paths.
Result<std::string> open_app_window(AppWindows& aw, std::string_view caller, const OpenArgs& args) {
  auto& suite = aw.suite;
  if (!suite.suite_mode()) return fail("off: not the suite");
  if (caller != hub_label) return fail("not_allowed: only the hub opens windows");
  if (!well_formed_slug(args.app)) return fail("unknown app");
  const std::string request_path = "/apps/" + args.app + "/index.html";
  if (!resolve_app_file(suite.site_root(), request_path)) return fail("unknown app " + args.app);
  if (!good_search(args.search)) return fail("bad search");
  // A path holding a NUL byte has no grant key, so it is refused here like any ungranted one.
  for (const auto& p : args.paths)
    if (!path_granted(aw.kit.grants, p)) return fail("not_allowed: " + p);

  const std::string label = "app-" + args.app + "-" + std::to_string(suite.take_window_number());
  // Stored under the new label before the window is built, so the paths are there by the time its
  // page loads.
  if (!args.paths.empty()) {
    for (const auto& p : args.paths) grant_path(aw.kit.grants, p);
    suite.set_launch_paths(label, args.paths);
  }
  // The leading slash is dropped: "/apps/notes/index.html" goes in as "apps/notes/index.html".
  const std::string url = start_url(request_path.substr(1)) + args.search;

  auto& app = aw.kit.app;
  Result<std::string> answer = fail("the window was not built");
  // The closure captures this function's locals by reference, which holds only because run_sync
  // waits for it. Each way out of the closure replaces the failure set above.
  app.run_sync([&] {
    auto monitors = list_monitors(app);
    std::optional<Place> kept = suite.place(args.app);
    // A place whose monitor is gone is dropped, and the window opens centred at the default size
    // instead.
    if (kept && !place_on_screen(*kept, monitors)) kept.reset();
    auto options = build_shell_window(aw.kit, label, url, args.app);
    if (kept) {
      apply_place(options, *kept);
    } else {
      options.inner_size = default_window_size;
      options.center = true;
    }
    // Must come before create_window, which takes the options and the callbacks in them.
    attach_app_window_events(aw, options.callbacks, label, args.app);
    auto made = app.create_window(std::move(options));
    if (!made) {
      answer = fail(made.error());
      return;
    }
    startlog_mark("app window " + label + " built");
    notify_windows(app, "opened", label);
    answer = label;
  });
  return answer;
}

// The script tests for the handler first, so an event that arrives before the hub page has defined
// it is lost without an error.
void notify_windows(platform::App& app, std::string_view type, const std::string& label) {
  auto* hub = app.window(hub_label);
  if (!hub) return;
  OrderedJson event = {{"type", type}, {"id", label}};
  hub->eval("window.__klDesktopWindows&&window.__klDesktopWindows(" +
            event.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

// The callbacks look the window up by label each time instead of holding a pointer that could
// outlive it. They hold `app` and `suite` by reference, so both must live as long as the
// callbacks. When the place cannot be read, the recorded one stays.
void keep_place(platform::App& app, Suite& suite, platform::WindowCallbacks& callbacks, const std::string& label,
                const std::string& key) {
  callbacks.moved_or_resized = [&app, &suite, label, key] {
    auto* window = app.window(label);
    if (!window) return;
    if (auto p = current_place(*window, suite.place(key))) suite.record_place(key, *p);
  };
  callbacks.close_requested = [&app, &suite, label, key] {
    auto* window = app.window(label);
    if (!window) return;
    if (auto p = current_place(*window, suite.place(key))) suite.save_place(key, *p);
  };
  // Gone, it can no longer be read: what was recorded is written once more.
  callbacks.destroyed = [&suite, key] {
    if (auto p = suite.place(key)) suite.save_place(key, *p);
  };
}

// keep_place has to run first: its close_requested and destroyed callbacks are moved into the ones
// set here, which call them before doing their own work. Run later, it would overwrite these and
// pop-ups would stay open.
void attach_app_window_events(AppWindows& aw, platform::WindowCallbacks& callbacks, const std::string& label,
                              const std::string& slug) {
  auto& app = aw.kit.app;
  auto& suite = aw.suite;
  auto& popups = aw.kit.popups;
  keep_place(app, suite, callbacks, label, slug);
  callbacks.close_requested = [&app, &popups, label, place = std::move(callbacks.close_requested)] {
    place();
    close_popups_of(popups, app, label);
  };
  callbacks.destroyed = [&app, &suite, label, place = std::move(callbacks.destroyed)] {
    // The place is written first, then launch paths the page never took are discarded, and the hub
    // is told last.
    place();
    (void)suite.take_launch_paths(label);
    notify_windows(app, "closed", label);
  };
  // The platform reports gaining the focus only.
  callbacks.focused = [&app, label] { notify_windows(app, "focus", label); };
  callbacks.files_dropped = [&aw, label](const std::vector<std::string>& paths) {
    hand_dropped_files(aw, label, paths);
  };
}

namespace {

// A drop in two piles: scripts ready to run in the page, and paths still to be granted.
struct SortedDrop {
  std::vector<std::string> addon_scripts;
  std::vector<std::string> files;
};

// The suffix matches in either case, so "Tool.KLADDON.JSON" counts. A name that is not UTF-8 is
// treated as an ordinary file.
bool is_addon_name(std::string_view name) {
  constexpr std::string_view suffix = ".kladdon.json";
  if (!valid_utf8(name) || name.size() < suffix.size()) return false;
  auto tail = name.substr(name.size() - suffix.size());
  return ascii_iequal(tail, suffix);
}

// The script that hands one add-on to the page, its text quoted as a JSON string and turned back
// into bytes there. None when the file cannot be read, is over the limit or is not UTF-8; quoting
// would otherwise alter its bytes.
std::optional<std::string> addon_script(const std::string& path, std::string_view name) {
  auto bytes = read_whole_file(path, max_addon_bytes, "too large");
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!valid_utf8(text)) return std::nullopt;
  return "window.klAddonsFromFile&&window.klAddonsFromFile({name:" + json_text(std::string(name)) +
         ",bytes:new TextEncoder().encode(" + json_text(text) + ")})";
}

// Blocking: looks at each file and reads the add-on files.
SortedDrop sort_drop(const std::vector<std::string>& paths) {
  SortedDrop out;
  for (const auto& p : paths) {
    std::error_code ec;
    // With the error code overload, a path that cannot be examined is skipped instead of throwing.
    if (has_nul(p) || !std::filesystem::is_regular_file(p, ec)) continue;
    auto name = std::filesystem::path(p).filename().string();
    if (!is_addon_name(name)) {
      // An add-on file that yields no script is left out altogether; it does not fall back to this
      // list.
      out.files.push_back(p);
    } else if (auto script = addon_script(p, name)) {
      out.addon_scripts.push_back(std::move(*script));
    }
  }
  return out;
}

}  // namespace

// Sorting and granting run on a blocking thread, then the result is posted back, since the page is
// reached from the event loop. `aw` is captured by reference through both steps.
void hand_dropped_files(AppWindows& aw, const std::string& label, std::vector<std::string> paths) {
  auto& app = aw.kit.app;
  if (!app.window(label)) return;
  // Reading add-on files (up to 16 MiB each) and writing grants.json wait on the disk.
  (void)aw.kit.runtime.spawn_blocking([&aw, label, paths = std::move(paths)] {
    // Shared, so the posted closure carries the script texts without copying them.
    auto drop = std::make_shared<SortedDrop>(sort_drop(paths));
    const bool hub = label == hub_label;
    // The hub's files are not granted here because hub_files grants them itself.
    if (!hub)
      for (const auto& p : drop->files) grant_path(aw.kit.grants, p);
    aw.kit.app.post([&aw, label, hub, drop] {
      // Looked up again: the window may have closed while the files were being read.
      auto* window = aw.kit.app.window(label);
      if (!window) return;
      for (const auto& script : drop->addon_scripts) window->eval(script);
      if (drop->files.empty()) return;
      // The hub's files take the launch queue's road: they wait until its page takes them.
      if (hub) return aw.hub_files(drop->files);
      window->eval("window.__klDesktopOpen&&window.__klDesktopOpen(" + json_text(drop->files) + ")");
    });
  });
}

Status bring_to_front(platform::Window& window) {
  window.unminimize();
  window.show();
  window.focus();
  return ok_status();
}

OrderedJson window_list(platform::App& app) {
  struct Entry {
    platform::Window* window;
    std::string slug;
  };
  std::vector<Entry> entries;
  for (auto* w : app.windows())
    if (auto slug = parse_window_label(w->label())) entries.push_back({w, std::move(*slug)});
  // Labels compare as text, so app-notes-10 comes before app-notes-2.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool a_hub = a.window->label() == hub_label, b_hub = b.window->label() == hub_label;
    if (a_hub != b_hub) return a_hub;
    return a.window->label() < b.window->label();
  });
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries)
    out.push_back(OrderedJson{
        {"id", e.window->label()}, {"app", e.slug}, {"title", e.window->title()}, {"focused", e.window->focused()}});
  return out;
}

}  // namespace kl
