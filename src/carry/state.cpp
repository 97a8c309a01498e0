/*
 * Decides which older apps' profiles still need carrying, copies a profile, and keeps the outcome
 * of the attempts in carried.json. At setup the saved records are read first, the plan is made
 * from them and the folders on disk, and both go into the state object. From then on the plan can
 * be taken once, a changed record is written out with all the others, and handed texts wait until
 * they are taken. Plan, records and texts have a lock each, so a slow write of the file does not
 * hold up the passing of texts.
 */
#include "carry/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "core/app_slugs.hpp"

namespace kl {

namespace fs = std::filesystem;

namespace {

// Caches, crash reports and lock files: rebuilt by the webview, or never the person's.
constexpr std::string_view skipped_names[] = {
    "WebKitCache",   "CacheStorage",   "mediakeys",           "Cache",          "Code Cache",        "GPUCache",
    "GrShaderCache", "ShaderCache",    "GraphiteDawnCache",   "DawnCache",      "DawnGraphiteCache", "DawnWebGPUCache",
    "Crashpad",      "Service Worker", "component_crx_cache", "BrowserMetrics", "lockfile",          "SingletonLock",
    "LOCK"};

// Compares whole names, case included, and applies at every depth because the copy recurses:
// "Cache" is left out, "Cache2" is copied.
bool skipped(std::string_view name) {
  for (auto s : skipped_names)
    if (s == name) return true;
  return false;
}

// Three members with all three names found leaves no room for an unknown one. A count such as -1
// or 1.5 is not an unsigned number, and one past 32 bits would be cut short by the cast, so either
// refuses the record.
std::optional<CarryRecord> record_of(const nlohmann::json& v) {
  if (!v.is_object() || v.size() != 3) return std::nullopt;
  auto done = v.find("done");
  auto tries = v.find("tries");
  auto result = v.find("result");
  if (done == v.end() || tries == v.end() || result == v.end()) return std::nullopt;
  if (!done->is_boolean() || !tries->is_number_unsigned() || tries->get<std::uint64_t>() > UINT32_MAX)
    return std::nullopt;
  CarryRecord r;
  r.done = done->get<bool>();
  r.tries = static_cast<std::uint32_t>(tries->get<std::uint64_t>());
  r.result = nlohmann::ordered_json(*result);
  return r;
}

Status error_of(const std::error_code& ec) { return fail(io_error_text(ec.value())); }

}  // namespace

// Records come out sorted by slug, the map's order. Bytes that are not UTF-8 are replaced, since a
// strict dump would throw on them.
std::string carried_json(const CarryRecords& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [slug, r] : records) {
    nlohmann::ordered_json one;
    one["done"] = r.done;
    one["tries"] = r.tries;
    one["result"] = r.result;
    out[slug] = std::move(one);
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

CarryRecords read_carried(const std::string& path) {
  auto text = read_settings_text(path);
  if (!text) return {};
  // Bounded: a record's result is copied and printed recursively, and a planted file nested
  // 100,000 deep must not end every start. A key given twice leaves a record's meaning open.
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed || !parsed->is_object()) {
    log_unusable_file(path, "not JSON within the settings bounds, a key twice, or not an object");
    return {};
  }
  CarryRecords out;
  for (const auto& [slug, value] : parsed->items()) {
    auto r = record_of(value);
    if (!r) {
      log_unusable_file(path, "a record that is not {done, tries, result}");
      // One bad record drops them all, and a slug without a record is planned as if never tried.
      return {};
    }
    out[slug] = std::move(*r);
  }
  return out;
}

bool result_fits_carried(const nlohmann::json& result) {
  // The record's object and the result's own {grants, page} lie around it in the file.
  const std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Three levels enclose the page's value in the file: the outermost object, the slug's record and
  // its result. The depth allowed here is therefore three less than the settings reader's.
  return parse_json_within(text, {carried_result_max_bytes, max_settings_depth - 3}).has_value();
}

std::vector<CarryPlanEntry> make_carry_plan(const CarryPlace& place, const CarryRecords& records) {
  std::vector<CarryPlanEntry> plan;
  if (!place.suite || place.portable || !place.app_data || !place.local_data) return plan;
  const auto local_parent = parent_of(*place.local_data);
  const auto data_parent = parent_of(*place.app_data);
  if (!local_parent || !data_parent) return plan;
  for (auto slug : app_slugs()) {
    const std::string id = place.maker_prefix + std::string(slug);
    // The running app's own folder is not one that an older app left behind.
    if (id == place.bundle_id) continue;
    // The plan command raises `tries` before each attempt, so counts of 0, 1 and 2 are still
    // planned and 3 ends it, carried or not.
    if (auto r = records.find(std::string(slug)); r != records.end() && (r->second.done || r->second.tries >= 3))
      continue;
    // Older apps' folders lie beside this app's own: with the prefix "x." and the slug "notes",
    // the profile is the sibling folder "x.notes".
    const fs::path profile = fs::path(*local_parent) / id;
    std::error_code ec;
    if (!fs::is_directory(profile, ec)) continue;
    plan.push_back({std::string(slug), profile.string(), (fs::path(*data_parent) / id / "grants.json").string()});
  }
  return plan;
}

// `total` runs on through the recursion and is not reset here, so the caller must start it at 0.
Status copy_profile(const std::string& source, const std::string& destination, std::uint64_t& total,
                    std::uint64_t cap) {
  if (int e = make_folders(destination)) return fail(io_error_text(e));
  std::error_code ec;
  fs::directory_iterator it(source, ec), end;
  if (ec) return error_of(ec);
  for (; it != end; it.increment(ec)) {
    const fs::path from = it->path();
    const std::string name = from.filename().string();
    if (skipped(name)) continue;
    struct stat st {};
    // lstat describes a link itself, not its target, so a link inside the profile matches neither
    // branch below and is not followed.
    if (::lstat(from.c_str(), &st) != 0) return fail(io_error_text(errno));
    const fs::path to = fs::path(destination) / name;
    if (S_ISDIR(st.st_mode)) {
      if (auto done = copy_profile(from.string(), to.string(), total, cap); !done) return done;
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      // Checked before the file is written: with a cap of 100, files of 60 and 50 bytes bring the
      // total to 110, and only the first is copied.
      if (total > cap) return fail("too_big");
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return error_of(ec);
    }
  }
  // A failed increment turns `it` into the end iterator, so the loop ends as if complete and only
  // `ec` tells that the listing broke off.
  if (ec) return error_of(ec);
  return ok_status();
}

CarryState::CarryState(std::optional<std::string> carried_path, std::optional<std::string> copy_folder,
                       CarryRecords records, std::vector<CarryPlanEntry> plan)
    : carried_path_(std::move(carried_path)),
      copy_folder_(std::move(copy_folder)),
      plan_(std::move(plan)),
      records_(std::move(records)) {}

std::optional<std::string> CarryState::copy_of(std::string_view slug) const {
  if (!copy_folder_) return std::nullopt;
  return (fs::path(*copy_folder_) / slug).string();
}

bool CarryState::planned() const {
  std::lock_guard lock(plan_mu_);
  return !plan_.empty();
}

std::vector<CarryPlanEntry> CarryState::take_plan() {
  std::lock_guard lock(plan_mu_);
  return std::exchange(plan_, {});
}

// `edit` runs with the lock held, so it must not call change_record or records, which take the
// same lock. Writing under that lock as well keeps an older set of records from replacing a newer
// one on disk.
void CarryState::change_record(const std::string& slug, const std::function<void(CarryRecord&)>& edit) {
  std::lock_guard lock(records_mu_);
  edit(records_[slug]);
  if (!carried_path_) return;
  // Kept in memory whatever the disk says: the next start tries again from what it finds.
  (void)write_file_atomically(*carried_path_, carried_json(records_));
}

CarryRecords CarryState::records() const {
  std::lock_guard lock(records_mu_);
  return records_;
}

// A second text under the same key replaces one that was not taken yet.
void CarryState::hand(const std::string& key, std::string text) {
  std::lock_guard lock(handed_mu_);
  handed_[key] = std::move(text);
}

std::optional<std::string> CarryState::take_handed(const std::string& key) {
  std::lock_guard lock(handed_mu_);
  auto it = handed_.find(key);
  if (it == handed_.end()) return std::nullopt;
  // Moved out before the entry is erased, so that a large text is not copied and a second take
  // finds nothing.
  auto text = std::move(it->second);
  handed_.erase(it);
  return text;
}

std::unique_ptr<CarryState> make_carry_state(const CarryPlace& place) {
  std::optional<std::string> carried_path, copy_folder;
  CarryRecords records;
  if (place.app_data) {
    carried_path = (fs::path(*place.app_data) / carried_file_name).string();
    records = read_carried(*carried_path);
  }
  if (place.local_data) copy_folder = (fs::path(*place.local_data) / "carry").string();
  // Must come before the return below, which moves the records away.
  auto plan = make_carry_plan(place, records);
  return std::make_unique<CarryState>(std::move(carried_path), std::move(copy_folder), std::move(records),
                                      std::move(plan));
}

}  // namespace kl
