#pragma once
// The suite's window table: the suite flag, where windows were, and the files each app
// window was opened with. Two locks, launch paths and places, never held together; both
// stay behind the methods.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/places.hpp"

namespace kl {

class Suite {
 public:
  // Reads places.json (none without a data folder: places are then kept in memory only).
  // Every place read or recorded keeps its size within `largest` (logical units).
  Suite(std::string site_root, bool suite, std::optional<std::string> places_path, platform::Size largest = no_bound);
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  const std::string& site_root() const { return site_root_; }
  // Whether the suite's app windows, links and slugs are on.
  bool suite_mode() const { return suite_; }
  const std::optional<std::string>& places_path() const { return places_path_; }

  std::optional<Place> place(std::string_view key) const;
  // Remembers the place without writing places.json.
  void record_place(const std::string& key, const Place& place);
  // Remembers the place and writes places.json, under the places lock.
  void save_place(const std::string& key, const Place& place);

  // The paths an app window was opened with, handed over once.
  void set_launch_paths(const std::string& label, std::vector<std::string> paths);
  std::vector<std::string> take_launch_paths(std::string_view label);

  // App window numbers: shared by every app, never reused within a run.
  std::uint32_t take_window_number() { return next_window_.fetch_add(1); }

 private:
  const std::string site_root_;
  const bool suite_;
  const std::optional<std::string> places_path_;
  const platform::Size largest_;

  mutable std::mutex places_lock_;
  std::map<std::string, Place, std::less<>> places_;

  mutable std::mutex paths_lock_;
  std::map<std::string, std::vector<std::string>, std::less<>> launch_paths_;

  std::atomic<std::uint32_t> next_window_{1};
};

}  // namespace kl
