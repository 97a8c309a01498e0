#include "base/json_strict.hpp"

#include <algorithm>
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
  std::vector<std::vector<std::string>> open_objects;
  return parse_bounded(text, [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      auto& keys = open_objects.back();
      const auto& k = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
      keys.push_back(k);
    }
    return true;
  });
}

}  // namespace kl
