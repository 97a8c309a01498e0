#pragma once
// Maps a request path of the app scheme onto a file under the site root.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kl {

// `request_path` is the URL's path as the URL has it: percent escapes not yet decoded,
// without query or fragment. Answers an existing regular file under `root` (links are
// followed), trying the folder's index.html for a folder; none for anything that could
// name a place outside the root or that does not exist.
std::optional<std::filesystem::path> resolve_app_file(const std::filesystem::path& root, std::string_view request_path);

}  // namespace kl
