#include "files/dialogs.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

// The panel's patterns are matched by GTK's own glob, which reads brackets, `*`, `?` and
// backslash escapes as fnmatch(3) does without flags; fnmatch stands in for it here.
bool panel_shows(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

TEST(PanelFilter, ExtensionsMatchInAnyCaseAndGlobCharactersMeanThemselves) {
  struct Row {
    const char* extension;
    const char* name;
    bool shown;
  };
  const Row rows[] = {
      {"dwg", "plan.dwg", true},  {"dwg", "PLAN.DWG", true}, {"dwg", "plan.DwG", true}, {"dwg", "plan.dwgx", false},
      {"dwg", "plan.dxg", false}, {"3dm", "part.3DM", true}, {"*", "odd.*", true},      {"*", "plan.dwg", false},
      {"d*", "odd.D*", true},     {"d*", "plan.dwg", false}, {"?", "odd.?", true},      {"?", "odd.x", false},
      {"[x]", "odd.[X]", true},   {"[x]", "odd.x", false},   {"a]b", "odd.A]b", true},  {"a]b", "odd.ab", false},
      {"[", "odd.[", true},       {"]", "odd.]", true},      {"\\", "odd.\\", true},    {"\\", "odd.x", false},
      {"\\*", "odd.\\*", true},   {"\\*", "odd.\\x", false}, {"!", "odd.!", true},      {"k-l", "odd.K-L", true},
  };
  for (const auto& r : rows) {
    auto pattern = extension_pattern(r.extension);
    EXPECT_EQ(panel_shows(pattern, r.name), r.shown) << r.extension << " as " << pattern << " on " << r.name;
  }
}

}  // namespace
}  // namespace kl
