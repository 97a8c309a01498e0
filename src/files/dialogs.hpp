#pragma once
// The open, save and folder panels a page may ask for, and what their options mean.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "platform/command.hpp"

namespace kl {

class Grants;

// The `opts` argument of the three panel commands: an object, or the same fields as an
// array in this order.
struct DialogOpts {
  bool multiple = false;
  std::vector<platform::FileFilter> filters;  // as the page wrote them
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

// The reader's reason when `opts` does not fit.
Result<DialogOpts> read_dialog_opts(const Json& opts);

// "*.[dD][wW][gG]": GTK 3 file-name patterns are case-sensitive, and a file's
// extension is not.
std::string extension_pattern(std::string_view extension);

// The panel request: parent window, filters (leading dots removed, empty ones and
// filters left with nothing dropped) and title. Nothing else.
platform::FileDialog build_file_dialog(std::string_view window, const DialogOpts& opts);

// The save panel's own settings: the proposed name always, the starting folder only
// when the page could already reach the suggested path.
void propose_save_target(platform::FileDialog& dialog, const Grants& grants, std::string_view default_path);

// `null`, or the path as a JSON string (invalid UTF-8 replaced).
std::string optional_path_json(const std::optional<std::string>& path);

}  // namespace kl
