/*
 * Converts window places between their JSON text, the options of a new window and the state of a
 * live one. Reading goes from read_places through parse_places to place_from, and one bad entry
 * discards the whole set. current_place measures a live window and stores its size in logical
 * pixels; place_on_screen and apply_place serve the way back, when a window is built.
 */
#include "windows/places.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_strict.hpp"

namespace kl {

using nlohmann::json;
namespace fs = std::filesystem;

// The map is ordered by key, so equal places give equal text. Keys go through the JSON library to
// be quoted and escaped.
std::string places_json(const std::map<std::string, Place>& places) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, p] : places) {
    if (!first) out += ",";
    first = false;
    out += json(key).dump() + ":{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) +
           ",\"w\":" + std::to_string(p.w) + ",\"h\":" + std::to_string(p.h) +
           ",\"maximized\":" + (p.maximized ? "true" : "false") + "}";
  }
  return out + "}";
}

namespace {

// Takes whole numbers that fit T and leaves `out` alone otherwise. The parser keeps non-negative
// numbers as unsigned, so those are compared as unsigned and only negative ones reach the signed
// branch. For a 32-bit unsigned width, 4294967296, -1 and 800.0 are all refused.
template <class T>
bool read_int(const json& v, T& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::uint64_t(std::numeric_limits<T>::max())) return false;
    out = T(n);
    return true;
  }
  auto n = v.get<std::int64_t>();
  if (n < std::int64_t(std::numeric_limits<T>::min()) || n > std::int64_t(std::numeric_limits<T>::max())) return false;
  out = T(n);
  return true;
}

// Accepts two forms: the array [10,20,800,600,false] in the order x, y, w, h, maximized, or an
// object with those five names. Further keys in an object are ignored.
std::optional<Place> place_from(const json& v) {
  Place p;
  if (v.is_array()) {
    if (v.size() != 5 || !read_int(v[0], p.x) || !read_int(v[1], p.y) || !read_int(v[2], p.w) || !read_int(v[3], p.h) ||
        !v[4].is_boolean())
      return std::nullopt;
    p.maximized = v[4].get<bool>();
    return p;
  }
  if (!v.is_object()) return std::nullopt;
  // Tested before the lookups below, because [] on a const object with a missing key is undefined.
  for (const char* k : {"x", "y", "w", "h", "maximized"})
    if (!v.contains(k)) return std::nullopt;
  if (!read_int(v["x"], p.x) || !read_int(v["y"], p.y) || !read_int(v["w"], p.w) || !read_int(v["h"], p.h) ||
      !v["maximized"].is_boolean())
    return std::nullopt;
  p.maximized = v["maximized"].get<bool>();
  return p;
}

}  // namespace

std::optional<std::map<std::string, Place>> parse_places(std::string_view text) {
  // A key twice, at the top or inside a place, makes the file unreadable.
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& v = *parsed;
  std::map<std::string, Place> out;
  for (auto& [key, value] : v.items()) {
    auto p = place_from(value);
    if (!p) return std::nullopt;
    out[key] = *p;
  }
  return out;
}

// No path or no readable text gives an empty map without a word; text that is there but unusable
// is logged and gives an empty map too.
std::map<std::string, Place> read_places(const std::optional<std::string>& path) {
  if (!path) return {};
  auto text = read_settings_text(*path);
  if (!text) return {};
  auto places = parse_places(*text);
  if (!places) log_unusable_file(*path, "not JSON within the settings bounds, a key twice or a place that is not one");
  return places.value_or(std::map<std::string, Place>{});
}

std::vector<platform::Monitor> list_monitors(platform::App& app) { return app.monitors(); }

// True when a single monitor shows at least 64 across and 32 down of the place; parts on two
// monitors are not added up. On a monitor spanning 0 to 1920, a place 800 wide at x 1856 overlaps
// by 64 and passes, while at x 1860 it overlaps by 60 and fails.
bool place_on_screen(const Place& place, const std::vector<platform::Monitor>& monitors) {
  // Signed 32-bit arithmetic as stored; 64-bit here so extreme values cannot overflow.
  for (const auto& m : monitors) {
    std::int64_t across = std::min<std::int64_t>(std::int64_t(m.position.x) + m.size.width,
                                                 std::int64_t(place.x) + std::int32_t(place.w)) -
                          std::max<std::int64_t>(place.x, m.position.x);
    std::int64_t down = std::min<std::int64_t>(std::int64_t(m.position.y) + m.size.height,
                                               std::int64_t(place.y) + std::int32_t(place.h)) -
                        std::max<std::int64_t>(place.y, m.position.y);
    if (across >= 64 && down >= 32) return true;
  }
  return false;
}

// Picks the monitor with the largest work area, or its full size where the work area is empty; on
// a tie the first one stays. An area of 2880 by 1800 at scale 2 gives 1440 by 900 logical, and
// neither bound drops below the minimum window size.
WindowBound largest_window(const std::vector<platform::Monitor>& monitors) {
  const platform::Monitor* best = nullptr;
  platform::Size area;
  for (const auto& m : monitors) {
    const auto& work = m.work_area.size;
    platform::Size a = work.width > 0 && work.height > 0 ? work : m.size;
    if (!best || std::int64_t(a.width) * a.height > std::int64_t(area.width) * area.height) {
      best = &m;
      area = a;
    }
  }
  const double scale = best && best->scale > 0 ? best->scale : 1.0;
  WindowBound bound;
  bound.logical = {std::max(int(area.width / scale), min_window_size.width),
                   std::max(int(area.height / scale), min_window_size.height)};
  // Rounded up, so a fractional scale cannot leave the physical bound under the minimum.
  bound.physical = {std::max(area.width, int(std::ceil(min_window_size.width * scale))),
                    std::max(area.height, int(std::ceil(min_window_size.height * scale)))};
  return bound;
}

// Only shrinks the size; position and maximized stay. A negative bound counts as 0, since
// converted to unsigned it would become huge.
Place within(Place place, platform::Size logical_bound) {
  place.w = std::min(place.w, std::uint32_t(std::max(logical_bound.width, 0)));
  place.h = std::min(place.h, std::uint32_t(std::max(logical_bound.height, 0)));
  return place;
}

void apply_place(platform::WindowOptions& options, const Place& place) {
  // Capped before the conversion to int, where a large unsigned size could turn negative, then
  // raised to the minimum.
  options.inner_size = {std::max<int>(int(std::min<std::uint32_t>(place.w, 1u << 30)), min_window_size.width),
                        std::max<int>(int(std::min<std::uint32_t>(place.h, 1u << 30)), min_window_size.height)};
  if (place.maximized) {
    options.center = true;
    options.maximized = true;
    options.position.reset();
  } else {
    options.position = platform::Point{place.x, place.y};
    options.center = false;
  }
}

// None when position or size cannot be read, so callers keep what they had recorded.
std::optional<Place> current_place(const platform::Window& window, const std::optional<Place>& recorded) {
  bool maximized = window.maximized();
  auto pos = window.outer_position();
  if (!pos) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  double scale = window.scale_factor().value_or(1.0);
  // Written this way round so that NaN is caught as well as zero and negatives.
  if (!(scale > 0)) scale = 1.0;
  // A maximized window keeps its recorded position and size with only the flag set; measuring it
  // now would overwrite the place it had before. With nothing recorded, the current measurements
  // are used.
  if (maximized && recorded) {
    Place p = *recorded;
    p.maximized = true;
    return p;
  }
  auto logical = [scale](int physical) {
    // Fractions are cut off: 1601 physical at scale 2 gives 800. The clamp keeps the conversion
    // within 32 unsigned bits.
    double v = std::trunc(double(physical) / scale);
    return std::uint32_t(std::clamp(v, 0.0, 4294967295.0));
  };
  return Place{pos->x, pos->y, logical(size->width), logical(size->height), maximized};
}

}  // namespace kl
