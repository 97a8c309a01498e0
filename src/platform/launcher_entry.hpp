#pragma once
// The badge as the desktop's launcher-entry signal (`com.canonical.Unity.LauncherEntry`,
// "Update"), which docks such as Plank, Dash to Dock and KDE's task manager read. The
// signal carries a number and two switches, not a text, so the badge's texts map onto them.
#include <cstdint>
#include <string>
#include <string_view>

namespace kl::platform {

// The installed desktop entry (packaging/korvelin-studio.desktop). A dock matches the
// signal's application URI against its entries' file names: were they to differ, no dock
// would show the badge.
inline constexpr std::string_view desktop_entry = "korvelin-studio.desktop";

struct LauncherEntry {
  std::int64_t count = 0;
  bool count_visible = false;
  bool urgent = false;
  bool operator==(const LauncherEntry&) const = default;
};

// Digits show as that count; "99+" as 100, which docks show as it is or as their own
// overflow mark; "!" asks for attention with the count hidden; an empty text (or any
// other) hides the count and asks for nothing.
LauncherEntry launcher_entry(std::string_view badge);

// "application://" and the desktop entry: the signal's first argument.
std::string launcher_app_uri();

}  // namespace kl::platform
