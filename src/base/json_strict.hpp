#pragma once
// The one door for JSON text from outside the program: settings and state files, pages'
// arguments and headers, the second start's line, answers of the website, the providers
// and LAN hosts. Each reader checks the text's size before it parses and refuses nesting
// beyond a depth while it parses, before any value is built: the JSON library copies,
// compares and prints values recursively, so a text of 100,000 opening brackets would
// otherwise run the stack out. Some readers also refuse a key given twice, which the JSON
// library alone would keep the last of silently.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kl {

// Arrays and objects inside one another, the outermost counted as 1. The shell's own
// files nest three deep at most; the rest is room for keys a reader skips.
inline constexpr int max_settings_depth = 32;

// How much of one kind of outside text a reader takes: its bytes, checked before parsing,
// and its nesting, checked while parsing.
struct JsonBounds {
  std::size_t max_bytes;
  int max_depth;
};

// A page's named arguments, and its `x-kl-` headers as one object. A live message's body
// may nest 1,024 levels and a page may hand one over inside its arguments, with the
// arguments' object and one record around it; a provider request with pictures in it is
// tens of MiB.
inline constexpr JsonBounds page_arguments_bounds{std::size_t(256) << 20, 1026};
// One header's value that is itself a JSON text (a job's description, a request's own
// headers): small records a page builds.
inline constexpr JsonBounds page_header_bounds{std::size_t(1) << 20, 64};

// Sees each object key as it is read, with its depth (1 for the keys of the outermost
// object); false makes the whole text invalid.
using KeyWatch = std::function<bool(int depth, const std::string& key)>;

// Sees every event of the parse: a key (with the key in `parsed`), a container's start
// or end, or a value, with the depth the JSON library gives it (a container's start and
// end at the depth around it, keys and values at the depth inside). False makes the whole
// text invalid.
using EventWatch = std::function<bool(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed)>;

// One JSON value (white space around it allowed); none for a text longer than
// `settings_file_max_bytes`, a syntax error, nesting deeper than `max_settings_depth`, or
// a key or event the watch refuses.
std::optional<nlohmann::json> parse_settings_json(std::string_view text, const KeyWatch& watch = {});
std::optional<nlohmann::json> parse_settings_json_watched(std::string_view text, const EventWatch& watch);

// One JSON value within the bounds, for texts from outside that are not settings files;
// none for a longer text, a syntax error or deeper nesting.
std::optional<nlohmann::json> parse_json_within(std::string_view text, JsonBounds bounds);
std::optional<nlohmann::json> parse_json_within(std::span<const std::uint8_t> bytes, JsonBounds bounds);

// A settings or state file's text within their bounds, and none when an object, at any
// depth, names a key twice. Each key costs the same however many came before it.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace kl
