#pragma once
// The app scheme's answers: the shell's own pages from inside the program, and the
// site's files from the site root.
#include <optional>
#include <string_view>

#include "platform/app.hpp"
#include "protocol/site.hpp"

namespace kl {

// Files above this size are streamed from disk by the platform instead of being held
// in memory whole.
inline constexpr std::uint64_t stream_file_above = 8u << 20;

// Answers one request; runs on the request's own thread. Marks the first request of
// the run in the start-up log.
platform::SchemeResponse serve_scheme_request(const Site& site, const platform::SchemeRequest& request);

// The path of a URL as written: escapes left alone, query and fragment dropped, "/" for
// an empty path. The host is not looked at.
std::string url_path(std::string_view url);

// The text of one of the shell's own pages by its exact path ("/.shell/i18n.js"), with
// the website's host in the word lists.
std::optional<std::string> shell_page(const Site& site, std::string_view path);

}  // namespace kl
