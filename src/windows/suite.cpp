#include "windows/suite.hpp"

#include "base/fs.hpp"

namespace kl {

Suite::Suite(std::string site_root, bool suite, std::optional<std::string> places_path, platform::Size largest)
    : site_root_(std::move(site_root)), suite_(suite), places_path_(std::move(places_path)), largest_(largest) {
  for (auto& [key, place] : read_places(places_path_)) places_.emplace(key, within(place, largest_));
}

std::optional<Place> Suite::place(std::string_view key) const {
  std::lock_guard guard(places_lock_);
  auto it = places_.find(key);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

void Suite::record_place(const std::string& key, const Place& place) {
  std::lock_guard guard(places_lock_);
  places_[key] = within(place, largest_);
}

void Suite::save_place(const std::string& key, const Place& place) {
  std::lock_guard guard(places_lock_);
  places_[key] = within(place, largest_);
  if (!places_path_) return;
  // Through a temporary file and a rename, as every settings file: a crash mid-write
  // must not leave a torn file that forgets every place at the next start.
  std::map<std::string, Place> all(places_.begin(), places_.end());
  // Window positions are nothing personal: the file takes the usual bits.
  (void)write_file_atomically(*places_path_, places_json(all));
}

void Suite::set_launch_paths(const std::string& label, std::vector<std::string> paths) {
  std::lock_guard guard(paths_lock_);
  launch_paths_[label] = std::move(paths);
}

std::vector<std::string> Suite::take_launch_paths(std::string_view label) {
  std::lock_guard guard(paths_lock_);
  auto it = launch_paths_.find(label);
  if (it == launch_paths_.end()) return {};
  auto paths = std::move(it->second);
  launch_paths_.erase(it);
  return paths;
}

}  // namespace kl
