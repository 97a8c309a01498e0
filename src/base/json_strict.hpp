#pragma once
// Settings files where a key given twice makes the file invalid: the JSON reader alone
// would keep the last value silently.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kl {

// One JSON value (white space around it allowed); none for a syntax error or an object,
// at any depth, that names a key twice.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace kl
