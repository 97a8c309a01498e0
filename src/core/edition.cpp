#include "core/edition.hpp"

#include <cstdlib>

namespace kl {

Edition running_edition() {
  // An empty value counts as unset, as it does for the program folder.
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage ? Edition::appimage : Edition::deb;
}

std::string_view edition_name(Edition edition) { return edition == Edition::appimage ? "appimage" : "deb"; }

bool updater_replaces_program(Edition edition) { return edition == Edition::appimage; }

}  // namespace kl
