#pragma once
// The hub's saved window state in an installed copy: .window-state.json in the per-user
// configuration folder, for the window `main` only.
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace kl {

class Runtime;

inline constexpr const char* window_state_file = ".window-state.json";

struct SavedWindowState {
  platform::Point position;
  platform::Size size;  // inner size
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

std::optional<std::string> window_state_path();
// Whether the file reads as a JSON object with a member "main".
bool saved_state_exists(const std::optional<std::string>& path);
std::optional<SavedWindowState> read_saved_state(const std::optional<std::string>& path, std::string_view label);
// Records the window's state now (size, position, maximized, decorations, full screen;
// visibility is kept as it was). The size written, new or kept, is held within `largest`
// (physical pixels, `largest_window`), as is the size a restore gives the window.
void save_window_state(const std::optional<std::string>& path, const platform::Window& window, platform::Size largest);
void restore_window_state(const std::optional<std::string>& path, platform::Window& window, platform::Size largest);

// Installed copies: the hub saves its state 700 ms after it last moved or was resized.
void hub_moved_or_resized(platform::App& app, Runtime& runtime, const std::optional<std::string>& path);

}  // namespace kl
