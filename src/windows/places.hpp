#pragma once
// Where windows were: an app window comes back where the last window of its app was,
// as long as that spot is still on a screen.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace kl {

struct Place {
  std::int32_t x = 0;  // outer position, physical pixels
  std::int32_t y = 0;
  std::uint32_t w = 0;  // inner size, logical units
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

inline constexpr platform::Size min_window_size{960, 600};
inline constexpr platform::Size default_window_size{1440, 900};

// The largest inner size a window is given or keeps: the work area of the largest monitor
// (its whole area where the work area is unknown), never below the minimum window size,
// which alone is the bound when no monitor is known. A saved size beyond every screen
// would otherwise be used as it stands, and a webview of 20000 x 20000 takes gigabytes.
struct WindowBound {
  platform::Size logical;
  platform::Size physical;
};
inline constexpr platform::Size no_bound{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
WindowBound largest_window(const std::vector<platform::Monitor>& monitors);
// The place with its size held within the bound (logical units).
Place within(Place place, platform::Size logical_bound);

// The whole map as places.json; none for text that is not a valid map.
std::string places_json(const std::map<std::string, Place>& places);
std::optional<std::map<std::string, Place>> parse_places(std::string_view text);
// Setup's reader: any failure gives an empty map.
std::map<std::string, Place> read_places(const std::optional<std::string>& path);

std::vector<platform::Monitor> list_monitors(platform::App& app);
// Visible enough: at least 64 across and 32 down on one monitor.
bool place_on_screen(const Place& place, const std::vector<platform::Monitor>& monitors);
void apply_place(platform::WindowOptions& options, const Place& place);
// The window's place now; a maximized window keeps the recorded rectangle.
std::optional<Place> current_place(const platform::Window& window, const std::optional<Place>& recorded);

}  // namespace kl
