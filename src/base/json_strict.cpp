#include "base/json_strict.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kl {

std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  using nlohmann::json;
  std::vector<std::vector<std::string>> open_objects;
  bool duplicate = false;
  json value = json::parse(
      text,
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
          open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
          if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
          auto& keys = open_objects.back();
          const auto& k = parsed.get_ref<const std::string&>();
          if (std::find(keys.begin(), keys.end(), k) != keys.end()) duplicate = true;
          keys.push_back(k);
        }
        return true;
      },
      false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace kl
