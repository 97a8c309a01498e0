#pragma once
// Where windows were: an app window comes back where the last window of its app was,
// as long as that spot is still on a screen.
#include <cstdint>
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
