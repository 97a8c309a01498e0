#pragma once
// The suite's windows: labels read back into app slugs, opening an app window from the
// hub, the events of app windows told to the hub page, dropped files, the window list
// and focus.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "windows/shell_window.hpp"

namespace kl {

class Suite;

// The app of a suite window: "studio" for the hub, the slug of app-<slug>-<n> (the slug
// may hold "-", n fits 32 unsigned bits); none for every other window.
std::optional<std::string> parse_window_label(std::string_view label);

// The webview's own stored data in a portable copy: <portable folder>/webview2. None in an
// installed copy (the webview keeps it where the system puts it).
std::optional<std::string> webview_data_dir();

// What the suite's window handling is given; it outlives the windows.
struct AppWindows {
  const WindowKit& kit;
  Suite& suite;
  // The hub's files: granted, then queued until the hub page takes its files.
  std::function<void(const std::vector<std::string>&)> hub_files;
};

struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
};

// Waits for the event loop to build the window: never call it there.
Result<std::string> open_app_window(AppWindows& aw, std::string_view caller, const OpenArgs& args);

// Tells the hub page, when there is one: "opened", "closed" or "focus" of an app window.
void notify_windows(platform::App& app, std::string_view type, const std::string& label);

// A window's place kept in `suite` under `key`: recorded when it moves or is resized,
// written to places.json when it is asked to close and once more when it is gone.
void keep_place(platform::App& app, Suite& suite, platform::WindowCallbacks& callbacks, const std::string& label,
                const std::string& key);

// The callbacks an app window carries for its places, its pop-ups, the hub's picture and
// drops.
void attach_app_window_events(AppWindows& aw, platform::WindowCallbacks& callbacks, const std::string& label,
                              const std::string& slug);

// Event-loop thread. Add-on files go to the page's add-on loader (read, never granted);
// other regular files are granted and handed to the window's page (the hub's through its
// launch queue); anything else is skipped silently. Files are read off the event loop.
void hand_dropped_files(AppWindows& aw, const std::string& label, std::vector<std::string> paths);

// Unminimized and shown (either may fail unseen), then focused.
Status bring_to_front(platform::Window& window);

// The hub and the app windows, the hub first, the rest by label byte by byte.
OrderedJson window_list(platform::App& app);

}  // namespace kl
