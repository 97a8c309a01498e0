/*
 * Sorts raw launch arguments into links, app slugs and files by testing each argument in three
 * separate passes. The tests do not exclude one another: a link is also tried as a file name, and
 * drops out there unless such a file exists. Only the file pass touches the disk.
 */
#include "links/launch_args.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/text.hpp"
#include "files/grants.hpp"

namespace kl {

namespace {

constexpr std::string_view link_prefix = "klstudio://join/";

bool room_char(char c) {
  // Crockford base-32, upper case only.
  if (c >= '0' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return c != 'I' && c != 'L' && c != 'O' && c != 'U';
  return false;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Keeps the first of equal items, so a link or slug given twice is handed over once. Files do not
// pass through here and may repeat.
void add_once(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

}  // namespace

bool is_invite_link(std::string_view arg) {
  if (!starts_with(arg, link_prefix)) return false;
  auto rest = arg.substr(link_prefix.size());
  auto hash = rest.find('#');
  if (hash == std::string_view::npos) return false;
  auto room = rest.substr(0, hash);
  // One slash before the "#" is optional: "ABCD1234/#" and "ABCD1234#" give the same room, while a
  // second slash leaves nine characters and fails.
  if (!room.empty() && room.back() == '/') room.remove_suffix(1);
  if (room.size() != 8 || !std::all_of(room.begin(), room.end(), room_char)) return false;
  auto key = rest.substr(hash + 1);
  if (key.size() < 22 || key.size() > 43) return false;
  return std::all_of(key.begin(), key.end(), key_char);
}

std::optional<std::string> launch_file_path(std::string_view arg, std::string_view base) {
  // A leading dash marks an option, never a file. Refusing empty text also keeps path.front()
  // below valid.
  if (arg.empty() || arg.front() == '-') return std::nullopt;
  std::string path;
  if (starts_with(arg, "file://")) {
    auto rest = arg.substr(7);
    if (starts_with(rest, "localhost")) rest = rest.substr(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    auto decoded = percent_decode(rest);
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  } else {
    path = std::string(arg);
  }
  // An escape can spell a NUL byte, which no path may hold.
  if (has_nul(path)) return std::nullopt;
  if (path.front() != '/' && !base.empty()) {
    // With base "/home/u", "part.txt" becomes "/home/u/part.txt". Dot segments are not resolved,
    // and an empty base leaves the path relative.
    std::string joined(base);
    if (joined.back() != '/') joined.push_back('/');
    path = joined + path;
  }
  return path;
}

LaunchItems parse_launch_args(const std::vector<std::string>& args, std::string_view base) {
  LaunchItems items;
  for (const auto& a : args)
    if (is_invite_link(a)) add_once(items.links, a);
  for (const auto& a : args)
    if (starts_with(a, "--app=") && is_app_slug(std::string_view(a).substr(6))) add_once(items.apps, a.substr(6));
  for (const auto& a : args) {
    auto path = launch_file_path(a, base);
    if (!path) continue;
    std::error_code ec;
    // The error_code form answers false for a path that cannot be examined, where the other form
    // would throw and lose the remaining arguments.
    if (!std::filesystem::is_regular_file(*path, ec)) continue;
    if (!grant_key(*path)) continue;
    items.files.push_back(*path);
  }
  return items;
}

}  // namespace kl
