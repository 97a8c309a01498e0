/*
 * Decides which paths and programs the connect commands may touch. Each check takes the folder
 * templates of `ai_apps`, picks the platform's column, fills in the values `connect_env` has just
 * read and compares the result with the page's path as plain text. Nothing is cached between
 * calls, so a changed environment variable counts from the next command on. The program search is
 * separate: it walks PATH and knows nothing of the table.
 */
#include "connect/places.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/text.hpp"

namespace kl {

const std::array<AiAppEntry, 7> ai_apps = {{
    {"claude-desktop", "{appdata}/Claude", "{home}/Library/Application Support/Claude", "{xdgConfig}/Claude",
     "claude_desktop_config.json"},
    {"cursor", "{home}/.cursor", "{home}/.cursor", "{home}/.cursor", "mcp.json"},
    {"windsurf", "{home}/.codeium/windsurf", "{home}/.codeium/windsurf", "{home}/.codeium/windsurf", "mcp_config.json"},
    {"vscode", "{appdata}/Code/User", "{home}/Library/Application Support/Code/User", "{xdgConfig}/Code/User",
     "mcp.json"},
    {"codex", "{home}/.codex", "{home}/.codex", "{home}/.codex", "config.toml"},
    {"antigravity", "{home}/.gemini/config", "{home}/.gemini/config", "{home}/.gemini/config", "mcp_config.json"},
    {"gemini", "{home}/.gemini", "{home}/.gemini", "{home}/.gemini", "settings.json"},
}};

const std::array<std::string_view, 5> ai_program_names = {"antigravity", "claude", "codex", "gemini", "code"};

namespace {

// None when unset or not UTF-8, which lets the caller's `value_or` fallback apply. A variable set
// to empty text counts as set.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ConnectEnv connect_env() {
  ConnectEnv env;
  env.home = utf8_variable("USERPROFILE").value_or(utf8_variable("HOME").value_or(""));
  // With the platform fixed to "linux" below, no resolved folder uses this value: the
  // `other_folder` column has no {appdata}. It still goes to the page.
  env.appdata = utf8_variable("APPDATA").value_or(env.home + "\\AppData\\Roaming");
  env.xdg_config = utf8_variable("XDG_CONFIG_HOME").value_or(env.home + "/.config");
  env.platform = "linux";
  return env;
}

std::string resolve_app_folder(const AiAppEntry& row, const ConnectEnv& env) {
  std::string folder(env.platform == "win32"    ? row.windows_folder
                     : env.platform == "darwin" ? row.mac_folder
                                                : row.other_folder);
  replace_all(folder, "{home}", env.home);
  replace_all(folder, "{appdata}", env.appdata);
  replace_all(folder, "{xdgConfig}", env.xdg_config);
  // Done after the values are filled in, so slashes that came from the environment turn too.
  if (env.platform == "win32") replace_all(folder, "/", "\\");
  return folder;
}

bool is_settings_folder(std::string_view path, const ConnectEnv& env) {
  for (const auto& row : ai_apps)
    if (path == resolve_app_folder(row, env)) return true;
  return false;
}

bool is_settings_file(std::string_view path, const ConnectEnv& env) {
  constexpr std::string_view temp_suffix = ".korvelin-tmp", backup_infix = ".korvelin-backup-";
  for (const auto& row : ai_apps) {
    std::string file =
        resolve_app_folder(row, env) + (env.platform == "win32" ? "\\" : "/") + std::string(row.file_name);
    // With home "/home/u", "/home/u/.cursor/mcp.json.korvelin-backup-17" leaves the rest
    // ".korvelin-backup-17" and the digits "17", which pass; "mcp.json.bak" matches no form and
    // the next row is tried. No accepted rest holds a slash, so the path stays in the app's
    // folder.
    if (!starts_with(path, file)) continue;
    std::string_view rest = path.substr(file.size());
    if (rest.empty() || rest == temp_suffix) return true;
    if (starts_with(rest, backup_infix)) {
      std::string_view digits = rest.substr(backup_infix.size());
      if (digits.size() <= 14 && is_digits(digits)) return true;
    }
  }
  return false;
}

Status require_settings_file(std::string_view path) {
  if (!is_settings_file(path, connect_env())) return fail("not_allowed: that file is not one of the AI apps' settings");
  return ok_status();
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty entry, as between the colons of "/bin::/opt", means the current folder, so the bare
    // name is looked up there.
    std::string joined = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
    struct stat st {};
    if (::stat(joined.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return joined;
    // Tested after the lookup, since the last entry has no colon behind it and must still be
    // tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace kl
