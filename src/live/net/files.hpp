#pragma once
// What the live server serves of the site folder: a request path mapped to a regular file that
// lies inside the root (no parent, no hidden component, before or after links are resolved), its
// content type by extension, and the marker that tells a served page it came from a live host.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "live/byte_view.hpp"

namespace kl::live::net {

inline constexpr std::string_view live_meta_marker = R"(<meta name="kl-live" content="1">)";
// The marker is looked for in this many first bytes of a page.
inline constexpr std::size_t live_meta_window = 65536;

// The canonical path of the file that `path` (a request path, still percent-encoded, without
// query or fragment) names below `root`, or nothing.
std::optional<std::filesystem::path> resolve_live_file(const std::filesystem::path& root, std::string_view path);

std::string mime_for_extension(const std::filesystem::path& path);

// Where the marker goes in a page whose first bytes are `head` (at most the window): the offset
// just after the first "<head…>" tag, or nothing when the window has none.
std::optional<std::size_t> live_meta_offset(ByteView head);

// The page's bytes with the marker after its head tag, or unchanged.
Bytes inject_live_meta(ByteView bytes);

}  // namespace kl::live::net
