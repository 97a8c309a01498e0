#pragma once
// Sorting launch arguments into invite links, app slugs and files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

struct LaunchItems {
  std::vector<std::string> links;  // whole argument texts, unchanged
  std::vector<std::string> apps;   // app slugs
  std::vector<std::string> files;  // absolute paths of existing regular files
};

// The eight app slugs of the suite (the hub's own slug `studio` is not among them).
const std::vector<std::string_view>& app_slugs();
bool is_app_slug(std::string_view s);

bool is_invite_link(std::string_view arg);

// The path a file argument names: a `file://` URL (empty or localhost host) decoded, or
// the argument itself, joined to `base` when relative. None when it is no file argument.
// The result is not yet checked against the disk.
std::optional<std::string> launch_file_path(std::string_view arg, std::string_view base);

// The three passes over the arguments, in order: links, app slugs, files.
LaunchItems parse_launch_args(const std::vector<std::string>& args, std::string_view base);

}  // namespace kl
