#pragma once
// engines.conf in the data folder: what the person told the shell about outside
// programs (picked programs, the Unreal project, add-on consents), one "key<TAB>value"
// line each.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kl {

using EnginesConf = std::map<std::string, std::string>;

inline constexpr std::string_view unreal_project_key = "unreal-project";

bool is_plain_id(std::string_view id);
bool is_plain_program_name(std::string_view name);

// The path, or "no folder for engines.conf".
Result<std::string> engines_conf_path();

// The lines of a file's text that are kept: known keys with a value, the last of a key
// winning. A line that is not UTF-8 is skipped like a line of an unknown key.
EnginesConf parse_engines_conf(std::string_view text);
// Empty when the file is missing or cannot be read.
EnginesConf read_engines_conf();
// The file's text, keys in byte order, or the refusal of a value holding a line break
// or a tab.
Result<std::string> write_engines_conf(const EnginesConf& conf);

// Read, change and write as one step under one process-wide lock, so that two changes
// at once both stay. A file that exists but cannot be read fails the save rather than
// being replaced by the change alone. `text_first`: the text is built before the path is
// resolved (the program pick's order).
Status save_engines_conf(const std::function<void(EnginesConf&)>& change, bool text_first = false);

}  // namespace kl
