#pragma once
// Job packages: a ZIP archive of stored files in which pages hand scenes, models and
// scripts to outside programs; the rule every file name in one (and every file an engine
// hands back) meets; and the safe name a page's title becomes for hand-off folders.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kl {

// One file of a package. Its bytes are a view into the package's body, which the caller
// keeps while it uses the entries: a package may hold 2 GiB, and a copy would double it.
struct PackageEntry {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

inline constexpr std::string_view manifest_name = "korvelin-render.json";

// The entries in package order, or the refusal. Sizes are checked against the body
// before anything is made, so a lying header cannot make it allocate.
Result<std::vector<PackageEntry>> read_package(std::span<const std::uint8_t> body);

bool is_plain_entry_name(std::string_view name);

// Letters and digits of any script, blanks, ".", "_" and "-", at most 60, without
// leading blanks and dots; "scene" when nothing is left.
std::string clean_handoff_name(std::string_view title);

}  // namespace kl
