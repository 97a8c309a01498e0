#pragma once
// The suite's window table: the suite flag, where windows were, and the files each app
// window was opened with. Two locks, never held together.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/places.hpp"

namespace kl {

struct Suite {
  std::string site_root;
  bool suite = false;

  std::optional<std::string> places_path;  // places.json; none without a data folder
  mutable std::mutex places_lock;
  std::map<std::string, Place> places;

  mutable std::mutex paths_lock;
  std::map<std::string, std::vector<std::string>> launch_paths;  // by window label
  std::uint32_t next_app_window = 1;
};

}  // namespace kl
