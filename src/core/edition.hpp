#pragma once
// Which Linux edition this copy is, which decides how it can be updated.
#include <string_view>

namespace kl {

// An AppImage (its runtime sets $APPIMAGE) or a copy the package manager installed.
enum class Edition { appimage, deb };

Edition running_edition();

// The edition's name in the update feed's address and the update status.
std::string_view edition_name(Edition edition);

// Only an AppImage is one file the updater can replace; a packaged copy's files belong to
// dpkg and are updated through apt, so the updater only tells the person ("notify").
bool updater_replaces_program(Edition edition);

}  // namespace kl
