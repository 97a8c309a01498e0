/*
 * Maps a badge's text to the launcher signal's values and builds its application URI.
 */
#include "platform/launcher_entry.hpp"

#include <charconv>

namespace kl::platform {

LauncherEntry launcher_entry(std::string_view badge) {
  if (badge == "!") return {0, false, true};
  if (badge == "99+") return {100, true, false};
  std::int64_t count = 0;
  auto [end, err] = std::from_chars(badge.data(), badge.data() + badge.size(), count);
  // from_chars would take "-3" and the 12 of "12a"; the extra tests send both to the empty entry.
  bool digits = !badge.empty() && err == std::errc{} && end == badge.data() + badge.size() && badge.front() != '-';
  if (digits) return {count, true, false};
  return {};
}

std::string launcher_app_uri() { return "application://" + std::string(desktop_entry); }

}  // namespace kl::platform
