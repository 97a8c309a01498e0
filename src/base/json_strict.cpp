#include "base/json_strict.hpp"

#include <unordered_set>
#include <vector>

namespace kl {

namespace {

using nlohmann::json;

// Thrown from the parser's callback to stop at the first bracket too many, and caught
// below: the rest of the text is not worth reading.
struct TooDeep {};

// Every event goes to `look` after the depth check; false from it makes the text invalid.
std::optional<json> parse_bounded(std::string_view text,
                                  const std::function<bool(int, json::parse_event_t, json&)>& look,
                                  int max_depth = max_settings_depth) {
  bool refused = false;
  json value;
  try {
    value = json::parse(
        text,
        [&](int depth, json::parse_event_t event, json& parsed) {
          // `depth` counts the arrays and objects around the one that starts here.
          bool starts = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
          if (starts && depth >= max_depth) throw TooDeep{};
          if (look && !look(depth, event, parsed)) refused = true;
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (value.is_discarded() || refused) return std::nullopt;
  return value;
}

}  // namespace

std::optional<json> parse_settings_json(std::string_view text, const KeyWatch& watch) {
  if (!watch) return parse_bounded(text, nullptr);
  return parse_bounded(text, [&](int depth, json::parse_event_t event, json& parsed) {
    return event != json::parse_event_t::key || watch(depth, parsed.get_ref<const std::string&>());
  });
}

std::optional<json> parse_json_within(std::string_view text, int max_depth) {
  return parse_bounded(text, nullptr, max_depth);
}

std::optional<json> parse_json_unique_keys(std::string_view text) {
  // A set per open object: each key costs the same however many came before it (a list
  // searched from the start made a file of 100,000 keys take minutes).
  std::vector<std::unordered_set<std::string>> open_objects;
  return parse_bounded(text, [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second) return false;
    }
    return true;
  });
}

}  // namespace kl
