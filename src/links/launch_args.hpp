#pragma once
// Sorting launch arguments into invite links, app slugs and files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_slugs.hpp"

namespace kl {

struct LaunchItems {
  std::vector<std::string> links;  // whole argument texts, unchanged
  std::vector<std::string> apps;   // app slugs
  std::vector<std::string> files;  // absolute paths of existing regular files
};

bool is_invite_link(std::string_view arg);

// The path a file argument names: a `file://` URL (empty or localhost host) decoded, or
// the argument itself, joined to `base` when relative. None when it is no file argument.
// The result is not yet checked against the disk.
std::optional<std::string> launch_file_path(std::string_view arg, std::string_view base);

// The three passes over the arguments, in order: links, app slugs, files.
LaunchItems parse_launch_args(const std::vector<std::string>& args, std::string_view base);

}  // namespace kl
