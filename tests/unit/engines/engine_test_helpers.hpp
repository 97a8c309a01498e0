#pragma once
// Small helpers the engine tests share.
#include <filesystem>
#include <string>

#include "engines/job_files.hpp"
#include "support/temp_folder.hpp"

namespace kl::test {

// The settings pairs of a JSON object's text.
inline SettingsPairs pairs_of(const std::string& json) {
  auto j = Json::parse(json);
  return settings_pairs(&j);
}

// A shell script in `dir` that its owner may run.
inline std::filesystem::path executable(const TempFolder& dir, const std::string& name, const std::string& script) {
  auto path = dir.write(name, "#!/bin/sh\n" + script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace kl::test
