#pragma once
// Where the shell finds its web files and configuration, where it keeps its own files,
// and what every page is told about the shell before its own scripts run.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kl {

// The record of shell.json beside the site root; every key optional.
struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  std::map<std::string, std::string> headers;  // ordered by name (byte order)
  bool suite = false;
  std::optional<bool> account;
  bool store = false;
  bool portable = false;
  std::optional<nlohmann::json> updates;  // an object; read by the update settings
};

// --- Portable decision, made once before any window exists --------------------------
// Reads shell.json beside the program (or beside $APPIMAGE); a portable copy keeps its
// files in `data` there. Sets the process-wide portable folder.
void find_portable_folder();
// For tests and the run sequence: decide from a given program folder.
std::optional<std::string> portable_folder_for(const std::string& program_folder);
void set_portable_folder(std::optional<std::string> folder);
const std::optional<std::string>& portable_folder();

// The folder of the running program, or of $APPIMAGE when that is set.
std::optional<std::string> program_folder();

// The path of a settings or state file in the data folder; none when there is no data
// folder. Creates nothing.
std::optional<std::string> data_path(std::string_view name);
// The per-user application-data folder of an installed copy ($XDG_DATA_HOME/<bundle id>),
// whatever the portable decision.
std::optional<std::string> user_data_folder();
// The per-user configuration folder of the application ($XDG_CONFIG_HOME/<bundle id>).
std::optional<std::string> config_folder();

// --- Site root and configuration ----------------------------------------------------
// The application's resource folder (installed: <prefix>/lib/korvelin-studio).
std::optional<std::string> resource_folder();
std::string find_site_root();
std::string find_site_root_in(const std::optional<std::string>& resources);
// Why a site root cannot serve the suite's pages (it has no index.html), for the start-up
// log: which setting names it, never its path. None when it can.
std::optional<std::string> site_root_problem(const std::string& site_root);

// The defaults when shell.json is missing or cannot be used; a file that is there but
// cannot be used leaves one start-up log line saying why, since the suite's features then
// vanish without a word on screen.
ShellConfig read_shell_config(const std::string& site_root);
// Parses one shell.json text; none when it is invalid.
std::optional<ShellConfig> parse_shell_config(std::string_view text);

std::string shell_flags_script(const ShellConfig& cfg);

// The app scheme's URL of a page of the site.
std::string start_url(std::string_view relative);

// The display name: `name`, or the product name when it is empty.
std::string display_name(const ShellConfig& cfg);

}  // namespace kl
