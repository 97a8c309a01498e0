#include "core/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "core/startlog.hpp"
#include "kl/build_config.hpp"

namespace kl {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> g_portable;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An XDG base folder: the variable when it names an absolute path, else HOME/<fallback>.
std::optional<std::string> xdg_folder(const char* var, const char* fallback) {
  if (auto v = env(var); v && (*v)[0] == '/') return v;
  if (auto home = env("HOME")) return (fs::path(*home) / fallback).string();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> program_folder() {
  if (auto appimage = env("APPIMAGE")) {
    auto parent = fs::path(*appimage).parent_path();
    if (parent.empty()) return std::nullopt;
    return parent.string();
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  auto parent = exe.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

std::optional<std::string> portable_folder_for(const std::string& folder) {
  auto text = read_file_text(fs::path(folder) / "shell.json");
  if (!text) return std::nullopt;
  auto v = parse_settings_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("portable");
  if (it == v->end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
  auto data = fs::path(folder) / "data";
  std::error_code ec;
  // A read-only medium still counts as portable; its files are then simply not written.
  fs::create_directories(data, ec);
  return data.string();
}

void find_portable_folder() {
  auto folder = program_folder();
  set_portable_folder(folder ? portable_folder_for(*folder) : std::nullopt);
}

void set_portable_folder(std::optional<std::string> folder) { g_portable = std::move(folder); }

const std::optional<std::string>& portable_folder() { return g_portable; }

std::optional<std::string> user_data_folder() {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return (fs::path(*base) / build::bundle_id).string();
}

std::optional<std::string> data_path(std::string_view name) {
  if (g_portable) return (fs::path(*g_portable) / name).string();
  auto folder = user_data_folder();
  if (!folder) return std::nullopt;
  return (fs::path(*folder) / name).string();
}

std::optional<std::string> config_folder() {
  auto base = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return (fs::path(*base) / build::bundle_id).string();
}

std::optional<std::string> resource_folder() {
  auto folder = program_folder();
  if (!folder) return std::nullopt;
  // Installed layout: <prefix>/bin/korvelin-studio and <prefix>/lib/korvelin-studio/.
  return (fs::path(*folder).parent_path() / "lib" / "korvelin-studio").string();
}

std::string find_site_root_in(const std::optional<std::string>& resources) {
  std::string packaged = resources ? (fs::path(*resources) / "app").string() : std::string();
  std::error_code ec;
  if (!packaged.empty() && fs::is_regular_file(fs::path(packaged) / "index.html", ec)) return packaged;
  if (auto root = env("KORVELIN_DESKTOP_ROOT")) {
    // "site/" names the same folder as "site", but its parent would be "site" itself and
    // shell.json would be looked for inside the site root.
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    return *root;
  }
  return packaged;
}

std::string find_site_root() { return find_site_root_in(resource_folder()); }

std::optional<std::string> site_root_problem(const std::string& site_root) {
  std::error_code ec;
  if (!site_root.empty() && fs::is_regular_file(fs::path(site_root) / "index.html", ec)) return std::nullopt;
  // The installed app folder is looked at first, so a root without a page came from the
  // variable when it is set.
  if (env("KORVELIN_DESKTOP_ROOT"))
    return "site root not used: the folder KORVELIN_DESKTOP_ROOT names has no index.html; pages answer \"Not found\"";
  return "site root not found: the installed app folder has no index.html and KORVELIN_DESKTOP_ROOT "
         "(the site folder to serve) is not set; pages answer \"Not found\"";
}

namespace {

const char* const field_names[] = {"app",     "name",  "version",  "headers", "suite",
                                   "account", "store", "portable", "updates"};

// The update settings' known keys with their types; other keys are skipped.
bool update_types_hold(const json& updates) {
  for (const char* text : {"endpoint", "pubkey", "edition"})
    if (auto it = updates.find(text); it != updates.end() && !it->is_string()) return false;
  for (const char* flag : {"auto", "test"})
    if (auto it = updates.find(flag); it != updates.end() && !it->is_boolean()) return false;
  return true;
}

// Sets one field from its JSON value; false when the type is not the field's.
bool set_field(ShellConfig& c, int index, const json& v) {
  switch (index) {
    case 0:
    case 1:
    case 2: {
      if (!v.is_string()) return false;
      std::string& f = index == 0 ? c.app : index == 1 ? c.name : c.version;
      f = v.get<std::string>();
      return true;
    }
    case 3:
      if (!v.is_object()) return false;
      c.headers.clear();
      for (auto& [k, val] : v.items()) {
        if (!val.is_string()) return false;
        c.headers[k] = val.get<std::string>();
      }
      return true;
    case 4:
    case 6:
    case 7: {
      if (!v.is_boolean()) return false;
      bool& f = index == 4 ? c.suite : index == 6 ? c.store : c.portable;
      f = v.get<bool>();
      return true;
    }
    case 5:
      if (v.is_null()) return true;
      if (!v.is_boolean()) return false;
      c.account = v.get<bool>();
      return true;
    case 8:
      if (v.is_null()) return true;
      if (!v.is_object() || !update_types_hold(v)) return false;
      c.updates = v;
      return true;
  }
  return false;
}

int field_index(std::string_view key) {
  for (int i = 0; i < 9; ++i)
    if (key == field_names[i]) return i;
  return -1;
}

}  // namespace

std::optional<ShellConfig> parse_shell_config(std::string_view text) {
  // The JSON reader keeps the last of two equal keys; a known key given twice at the top,
  // or any key given twice inside `updates`, makes the whole file invalid, so the keys are
  // watched as they are read. `updates` is the member after the key "updates", or the
  // ninth element of the array form; `headers` keeps the last of a name given twice.
  using Event = json::parse_event_t;
  std::set<std::string> seen;
  std::set<std::string> update_keys;
  std::string member;  // the last key at the top
  int elements = 0;    // elements begun in the array form so far
  bool array_form = false;
  bool in_updates = false;
  auto parsed = parse_settings_json_watched(text, [&](int depth, Event event, const json& value) {
    if (depth == 0 && event == Event::array_start) array_form = true;
    if (depth != 1 && !(depth == 2 && event == Event::key)) return true;
    if (event == Event::key && depth == 1) {
      member = value.get<std::string>();
      return field_index(member) < 0 || seen.insert(member).second;
    }
    if (event == Event::key) return !in_updates || update_keys.insert(value.get<std::string>()).second;
    if (event == Event::object_start) {
      in_updates = array_form ? elements == 8 : member == field_names[8];
    } else if (event == Event::object_end) {
      in_updates = false;
    }
    if (event == Event::object_start || event == Event::array_start || event == Event::value) ++elements;
    return true;
  });
  if (!parsed) return std::nullopt;
  const json& v = *parsed;

  ShellConfig c;
  if (v.is_object()) {
    for (auto& [k, val] : v.items()) {
      int i = field_index(k);
      if (i >= 0 && !set_field(c, i, val)) return std::nullopt;
    }
    return c;
  }
  if (v.is_array()) {
    if (v.size() > 9) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!set_field(c, int(i), v[i])) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

ShellConfig read_shell_config(const std::string& site_root) {
  if (site_root.empty()) return {};
  // "app", "./app" and "/home/me/site/app" name one folder, with one shell.json beside it: a
  // relative root has a parent too, the current folder. Dot segments and a trailing slash
  // are settled first, so that "." or "app/" never looks inside the site root itself.
  std::error_code ec;
  auto root = fs::absolute(site_root, ec).lexically_normal();
  if (ec) return {};
  if (!root.has_filename()) root = root.parent_path();
  // Only the file system's root has no parent, and so no file.
  if (!root.has_relative_path()) return {};
  auto parent = root.parent_path();
  // The log names the file by its fixed name only: it holds no paths.
  auto unused = [](std::string_view why) {
    startlog_mark("shell.json beside the site root is not used (" + std::string(why) + "); its defaults stand");
    return ShellConfig{};
  };
  auto text = read_whole_file((parent / "shell.json").string(), settings_file_max_bytes, "too large");
  if (!text) return starts_with(text.error(), "not_found: ") ? ShellConfig{} : unused(text.error());
  auto config = parse_shell_config(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!config) return unused("not JSON within the settings bounds, a key twice or a mistyped value");
  return std::move(*config);
}

std::string shell_flags_script(const ShellConfig& c) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  bool account = c.account.value_or(true);
  return fmt::format(
      "window.__klShellFlags=Object.freeze({{account:{},suite:{},live:{},mobile:{},nativeFullscreen:{}}});"
      "window.klEdition=window.klEdition||\"{}\";",
      b(account), b(c.suite), b(true), b(false), b(true), c.store ? "apple_store" : "desktop");
}

std::string start_url(std::string_view relative) {
  constexpr std::string_view base = "korvelin://localhost/";
  std::string path(relative);
  std::string tail;
  if (auto q = path.find_first_of("?#"); q != std::string::npos) {
    tail = path.substr(q);
    path.resize(q);
  }
  // The URL standard's join of a path-relative reference against "/": resolve the dot
  // segments so the result stays below the site's root.
  std::vector<std::string> out;
  std::string seg;
  std::istringstream in(path);
  bool trailing = !path.empty() && (path.back() == '/');
  std::vector<std::string> parts;
  while (std::getline(in, seg, '/')) parts.push_back(seg);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& s = parts[i];
    bool last = i + 1 == parts.size();
    if (s == "." || s == "") {
      if (last && s == ".") trailing = true;
      continue;
    }
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      if (last) trailing = true;
      continue;
    }
    out.push_back(s);
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "/" : "") + out[i];
  if (trailing && !joined.empty()) joined += "/";
  return std::string(base) + joined + tail;
}

std::string display_name(const ShellConfig& cfg) { return cfg.name.empty() ? build::product_name : cfg.name; }

}  // namespace kl
