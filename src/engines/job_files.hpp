#pragma once
// What a start command hands an engine: the settings pairs of its job description, the
// render settings and job file of render jobs, and a package's files in a job folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engines/package.hpp"
#include "platform/command.hpp"

namespace kl {

using SettingsPairs = std::vector<std::pair<std::string, std::string>>;

// The members of a settings object in byte order of their keys: a string's own text,
// anything else its compact JSON. Nothing for anything but an object.
SettingsPairs settings_pairs(const Json* settings);

struct RenderSettings {
  std::optional<std::uint32_t> first_frame, last_frame, fps;  // all three or none
  std::uint32_t samples = 64, width = 1920, height = 1080;
  bool eevee = false, gpu = false, exr = false;
  bool denoise = true;
};

Result<std::uint32_t> parse_setting_u32(std::string_view name, std::string_view text, std::uint32_t min,
                                        std::uint32_t max);
Result<RenderSettings> parse_render_settings(const SettingsPairs& pairs);
std::string write_job_file(const RenderSettings& settings);

// Every entry at its name below the folder; refused without a manifest before anything
// is written.
Status write_package_files(const std::string& folder, const std::vector<PackageEntry>& package);
// Every entry at its name below the open folder, its folders made and opened beneath it
// (no link followed); `replace`: an existing file is overwritten, else refused.
Status write_entry_files(int folder, const std::vector<PackageEntry>& package, bool replace);

}  // namespace kl
