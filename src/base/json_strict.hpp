#pragma once
// The JSON readers of settings and state files. Each refuses nesting beyond a small
// depth while it parses, before any value is built: the JSON library copies, compares
// and prints values recursively, so a file of 100,000 opening brackets would otherwise
// run the stack out at every start. Some files also refuse a key given twice, which the
// JSON library alone would keep the last of silently.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kl {

// Arrays and objects inside one another, the outermost counted as 1. The shell's own
// files nest three deep at most; the rest is room for keys a reader skips.
inline constexpr int max_settings_depth = 32;

// Sees each object key as it is read, with its depth (1 for the keys of the outermost
// object); false makes the whole text invalid.
using KeyWatch = std::function<bool(int depth, const std::string& key)>;

// One JSON value (white space around it allowed); none for a syntax error, nesting
// deeper than `max_settings_depth`, or a key the watch refuses.
std::optional<nlohmann::json> parse_settings_json(std::string_view text, const KeyWatch& watch = {});

// One JSON value nested at most `max_depth` deep, for texts from outside that are not
// settings files; none for a syntax error or deeper nesting.
std::optional<nlohmann::json> parse_json_within(std::string_view text, int max_depth);

// The same, and none when an object, at any depth, names a key twice.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace kl
