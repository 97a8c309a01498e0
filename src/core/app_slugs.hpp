#pragma once
// The suite's apps by slug.
#include <algorithm>
#include <string_view>
#include <vector>

namespace kl {

// The eight app slugs of the suite (the hub's own slug `studio` is not among them).
inline const std::vector<std::string_view>& app_slugs() {
  static const std::vector<std::string_view> slugs = {"korvelin", "halvoric", "brenmoor", "quillane",
                                                      "tallowen", "stravane", "vendrill", "orrisel"};
  return slugs;
}

inline bool is_app_slug(std::string_view s) {
  const auto& all = app_slugs();
  return std::find(all.begin(), all.end(), s) != all.end();
}

}  // namespace kl
