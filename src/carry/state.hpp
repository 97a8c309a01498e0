#pragma once
// The carry-over of the older separate apps' data: which apps left data behind that was
// not yet carried (the plan), what each attempt came to (carried.json), copying an old
// web profile, and what the hidden readers hand over to the hub page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kl {

// One slug's entry of carried.json.
struct CarryRecord {
  bool done = false;
  std::uint32_t tries = 0;
  nlohmann::ordered_json result;  // null until there is an outcome
  bool operator==(const CarryRecord&) const = default;
};
using CarryRecords = std::map<std::string, CarryRecord>;

inline constexpr std::string_view carried_file_name = "carried.json";

// Pretty, two blanks, members in the order done, tries, result.
std::string carried_json(const CarryRecords& records);
// A missing or unreadable file, or one that is not an object of records: none (logged,
// unless the file is missing).
CarryRecords read_carried(const std::string& path);
// Whether a page's result can be kept in a record: carried.json, read back at the next
// start, must stay within the settings reader's bounds, or every other record goes too.
inline constexpr std::size_t carried_result_max_bytes = 1024 * 1024;
bool result_fits_carried(const nlohmann::json& result);

struct CarryPlanEntry {
  std::string slug;
  std::string profile;  // the older app's web profile folder
  std::string grants;   // its grants.json
  bool operator==(const CarryPlanEntry&) const = default;
};

// What the plan is made from.
struct CarryPlace {
  std::optional<std::string> app_data;    // the application-data folder; none: unknown
  std::optional<std::string> local_data;  // the local application-data folder; none: unknown
  std::string maker_prefix;               // ends in "."
  std::string bundle_id;
  bool suite = false;
  bool portable = false;
};

std::vector<CarryPlanEntry> make_carry_plan(const CarryPlace& place, const CarryRecords& records);

// Profiles larger than this are not carried: a hub page holds what a reader hands over in
// memory, and the copy is made on the person's disk.
inline constexpr std::uint64_t carry_copy_cap = std::uint64_t(2) << 30;

// Copies a web profile, leaving out caches and lock files; links and special files are
// skipped. `total` counts the regular files' bytes of the whole copy; past `cap` the copy
// ends with "too_big". A failed copy leaves what was copied.
Status copy_profile(const std::string& source, const std::string& destination, std::uint64_t& total,
                    std::uint64_t cap = carry_copy_cap);

// The managed state of the carry-over, for the life of the process.
class CarryState {
 public:
  CarryState(std::optional<std::string> carried_path, std::optional<std::string> copy_folder, CarryRecords records,
             std::vector<CarryPlanEntry> plan);

  const std::optional<std::string>& carried_path() const { return carried_path_; }
  const std::optional<std::string>& copy_folder() const { return copy_folder_; }
  // The copy of one slug's profile; none without a copy folder.
  std::optional<std::string> copy_of(std::string_view slug) const;

  bool planned() const;
  // The plan, once: later calls give nothing.
  std::vector<CarryPlanEntry> take_plan();

  // One change of a slug's record (a new one when absent), then carried.json is written;
  // a failure to write is ignored.
  void change_record(const std::string& slug, const std::function<void(CarryRecord&)>& edit);
  CarryRecords records() const;

  void hand(const std::string& key, std::string text);
  std::optional<std::string> take_handed(const std::string& key);

 private:
  const std::optional<std::string> carried_path_;
  const std::optional<std::string> copy_folder_;
  mutable std::mutex plan_mu_;
  std::vector<CarryPlanEntry> plan_;
  mutable std::mutex records_mu_;
  CarryRecords records_;
  std::mutex handed_mu_;
  std::map<std::string, std::string> handed_;
};

// Setup's step: the records, and the plan for this start.
std::unique_ptr<CarryState> make_carry_state(const CarryPlace& place);

}  // namespace kl
