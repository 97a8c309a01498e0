#pragma once
// Where the seven AI tools keep their settings, and the only paths the hub page may touch
// through "Connect your AI". Paths are compared byte for byte, never normalised: a path
// that reaches the same file another way is refused.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kl {

// Read from the environment at each command.
struct ConnectEnv {
  std::string home;
  std::string appdata;
  std::string xdg_config;
  std::string platform;
};

struct AiAppEntry {
  std::string_view id;
  std::string_view windows_folder;
  std::string_view mac_folder;
  std::string_view other_folder;
  std::string_view file_name;
};

extern const std::array<AiAppEntry, 7> ai_apps;
extern const std::array<std::string_view, 5> ai_program_names;

ConnectEnv connect_env();
std::string resolve_app_folder(const AiAppEntry& row, const ConnectEnv& env);
bool is_settings_folder(std::string_view path, const ConnectEnv& env);
bool is_settings_file(std::string_view path, const ConnectEnv& env);
// Reads the environment itself.
Status require_settings_file(std::string_view path);

// The first folder of PATH holding a regular file of that name (links followed), as PATH
// gives it: no permission check, relative entries included.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace kl
