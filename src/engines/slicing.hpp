#pragma once
// Printer slicing: a page's printer settings, and the files and command lines of the
// PrusaSlicer, OrcaSlicer and Bambu Lab P2S routes made from them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "engines/commands.hpp"
#include "engines/job_files.hpp"

namespace kl {

struct PrinterSettings {
  double bed_x = 220, bed_y = 220, bed_z = 250;
  double nozzle = 0.4;
  double filament = 1.75;
  double retract = 0.8;
  double layer = 0.2;
  double speed = 50;
  std::uint32_t nozzle_temp = 205;
  std::uint32_t bed_temp = 60;
  std::uint32_t fan = 100;
  std::uint32_t walls = 2;
  std::uint32_t top = 4;
  std::uint32_t bottom = 3;
  std::uint32_t infill = 15;
  bool supports = false;
  bool skirt = true;
  std::string material = "pla";
  std::string start;
  std::string end;
  std::string target;
};

Result<PrinterSettings> parse_printer_settings(const SettingsPairs& pairs);

// The job of "prusaslicer" or "orcaslicer" with these settings.
Result<SlicerJob> prepare_slicer_job(std::string_view engine, const PrinterSettings& settings);

// The Bambu Lab presets of the OrcaSlicer at `program`.
Result<std::string> find_bbl_profiles(const std::string& program);
Result<SlicerJob> prepare_bambu_p2s_job(const PrinterSettings& settings, const std::string& profiles);

// A preset's members, each value kept as the raw JSON text it has in its file.
using PresetMembers = std::vector<std::pair<std::string, std::string>>;
// The named preset merged with its parents (children's members win), without `inherits`.
Result<PresetMembers> resolve_preset(const std::string& folder, const std::string& name);
// The members as one compact JSON object, each override replacing its key in place or
// appended.
std::string write_preset_json(PresetMembers members, const PresetMembers& overrides);

// The routes the start command slices with.
SlicerRoutes slicer_routes();

}  // namespace kl
