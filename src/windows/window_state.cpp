#include "windows/window_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/labels.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "windows/places.hpp"

namespace kl {

using nlohmann::json;

namespace {
std::atomic<std::uint32_t> debounce_generation{0};
constexpr auto debounce = std::chrono::milliseconds(700);

json read_all(const std::optional<std::string>& path) {
  if (!path) return json::object();
  auto text = read_settings_text(*path);
  if (!text) return json::object();
  auto v = parse_settings_json(*text);
  if (v && v->is_object()) return std::move(*v);
  log_unusable_file(*path, "not JSON within the settings bounds, a key twice or not an object");
  return json::object();
}
}  // namespace

std::optional<std::string> window_state_path() {
  auto folder = config_folder();
  if (!folder) return std::nullopt;
  return (std::filesystem::path(*folder) / window_state_file).string();
}

bool saved_state_exists(const std::optional<std::string>& path) {
  return read_all(path).contains(std::string(hub_label));
}

std::optional<SavedWindowState> read_saved_state(const std::optional<std::string>& path, std::string_view label) {
  auto all = read_all(path);
  auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const json& v = *it;
  auto num = [&](const char* k, int fallback) {
    return v.contains(k) && v[k].is_number_integer() ? v[k].get<int>() : fallback;
  };
  auto flag = [&](const char* k, bool fallback) {
    return v.contains(k) && v[k].is_boolean() ? v[k].get<bool>() : fallback;
  };
  SavedWindowState s;
  s.position = {num("x", 0), num("y", 0)};
  s.size = {num("width", 1440), num("height", 900)};
  s.maximized = flag("maximized", false);
  s.visible = flag("visible", true);
  s.decorated = flag("decorated", true);
  s.fullscreen = flag("fullscreen", false);
  return s;
}

void save_window_state(const std::optional<std::string>& path, const platform::Window& window, platform::Size largest) {
  if (!path || window.label() != hub_label) return;
  auto all = read_all(path);
  json entry = all.contains(window.label()) && all[window.label()].is_object() ? all[window.label()] : json::object();
  entry["maximized"] = window.maximized();
  entry["fullscreen"] = window.fullscreen();
  entry["decorated"] = true;
  if (!entry.contains("visible")) entry["visible"] = true;
  // A maximized or full-screen window keeps the rectangle it will come back to.
  // So does a window that cannot tell its rectangle.
  auto pos = window.outer_position();
  auto size = window.inner_size();
  if (!window.maximized() && !window.fullscreen() && pos && size) {
    entry["x"] = pos->x;
    entry["y"] = pos->y;
    entry["width"] = size->width;
    entry["height"] = size->height;
  }
  // A maximized hub keeps the size it had: a huge one must not survive that way.
  for (auto [key, most] : {std::pair{"width", largest.width}, std::pair{"height", largest.height}})
    if (entry.contains(key) && entry[key].is_number_integer() && entry[key].get<std::int64_t>() > most)
      entry[key] = most;
  all[window.label()] = entry;
  // A window's size and place are nothing personal: the file takes the usual bits.
  (void)write_file_atomically(*path, all.dump());
}

void restore_window_state(const std::optional<std::string>& path, platform::Window& window, platform::Size largest) {
  auto s = read_saved_state(path, window.label());
  if (!s) return;
  window.set_inner_size({std::min(s->size.width, largest.width), std::min(s->size.height, largest.height)});
  window.set_outer_position(s->position);
  if (s->maximized) window.maximize();
  if (s->fullscreen) window.set_fullscreen(true);
}

void hub_moved_or_resized(platform::App& app, Runtime& runtime, const std::optional<std::string>& path) {
  auto g = ++debounce_generation;
  // A timer on the runtime rather than a thread per event: a drag sends many, and the
  // runtime stops before the application goes, so no late save can reach a gone window.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.executor(), debounce);
  timer->async_wait([timer, &app, path, g](const boost::system::error_code& ec) {
    if (ec || debounce_generation.load() != g) return;
    app.post([&app, path] {
      if (auto* hub = app.window(hub_label)) save_window_state(path, *hub, largest_window(app.monitors()).physical);
    });
  });
}

}  // namespace kl
