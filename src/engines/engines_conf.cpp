/*
 * Reads, checks and rewrites the small text file that holds remembered programs, the Unreal
 * project and add-on entries. Text becomes a map through parse_engines_conf, which drops lines it
 * does not know, and goes back through write_engines_conf, which refuses values that would break
 * the line format. Changes go through save_engines_conf, which holds one lock from reading the
 * file to writing it.
 */
#include "engines/engines_conf.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "engines/engine_table.hpp"

namespace kl {

namespace {

bool lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return lower_ascii(c) || (c >= 'A' && c <= 'Z'); }

// "allow:<addon>:<program>" and "program:<addon>:<program>".
bool is_addon_key(std::string_view key) {
  // The rest is split at its first colon, so "allow:my-addon:tool" gives "my-addon" and "tool". A
  // further colon would land in the program name, where it is refused.
  for (std::string_view prefix : {std::string_view("allow:"), std::string_view("program:")}) {
    if (!starts_with(key, prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    return is_plain_id(rest.substr(0, colon)) && is_plain_program_name(rest.substr(colon + 1));
  }
  return false;
}

// A new kind of key has to be admitted here: the parser drops lines with other keys, and the next
// save then writes the file without them.
bool known_key(std::string_view key) {
  return engine_by_id(key) != nullptr || key == unreal_project_key || is_addon_key(key);
}

std::mutex& save_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Ids hold no colon, tab or slash, which keeps the split of an add-on key unambiguous. "my.tool-2"
// passes; "a", "2tool", "a..b" and "tool-" do not.
bool is_plain_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || !lower_ascii(id.front())) return false;
  for (char c : id)
    if (!lower_ascii(c) && !digit(c) && c != '-' && c != '.') return false;
  if (id.find("..") != std::string_view::npos || id.find("--") != std::string_view::npos) return false;
  return id.back() != '-' && id.back() != '.';
}

// Starting with a letter or digit rules out names such as "..", hidden files and anything that
// looks like an option. An ".exe" ending is refused in any case of letters.
bool is_plain_program_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || !(ascii_letter(name.front()) || digit(name.front()))) return false;
  for (char c : name)
    if (!ascii_letter(c) && !digit(c) && c != '.' && c != '_' && c != '-') return false;
  if (name.size() < 4) return true;
  return !ascii_iequal(name.substr(name.size() - 4), ".exe");
}

Result<std::string> engines_conf_path() {
  auto path = data_path("engines.conf");
  if (!path) return fail("no folder for engines.conf");
  return *path;
}

EnginesConf parse_engines_conf(std::string_view text) {
  EnginesConf conf;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    // Without a line feed lf is npos and substr takes all that is left, so the last line needs no
    // line end.
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    // A NUL is no part of a path: such a line is skipped like one that is not text, so
    // no page and no program ever gets it.
    if (tab == std::string_view::npos || !valid_utf8(line) || line.find('\0') != std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    if (!known_key(key) || value.empty()) continue;
    // A later line replaces an earlier one, but a line with an empty value was skipped above and
    // so does not clear what came before.
    conf[std::string(key)] = std::string(value);
  }
  return conf;
}

EnginesConf read_engines_conf() {
  auto path = engines_conf_path();
  if (!path) return {};
  auto text = read_file_text(*path);
  return text ? parse_engines_conf(*text) : EnginesConf{};
}

Result<std::string> write_engines_conf(const EnginesConf& conf) {
  std::string out;
  for (const auto& [key, value] : conf) {  // std::map keeps byte order
    // The length 4 is given so that the NUL belongs to the set; without it the view would end
    // before the NUL.
    if (value.find_first_of(std::string_view("\t\n\r\0", 4)) != std::string::npos)
      return fail("invalid: that path cannot be remembered");
    out += key + '\t' + value + '\n';
  }
  return out;
}

// The change runs with the lock held, and the mutex is not recursive, so a change that itself
// calls save_engines_conf would deadlock.
Status save_engines_conf(const std::function<void(EnginesConf&)>& change, bool text_first) {
  std::lock_guard g(save_lock());
  auto path = engines_conf_path();
  EnginesConf conf;
  if (path) {
    struct stat st {};
    // Only ENOENT means there is no file and an empty start. Any other stat error goes on to the
    // read, whose failure ends the save.
    if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) {
      auto bytes = read_whole_file(*path, settings_file_max_bytes, "too_large: engines.conf is too large to be read");
      if (!bytes) return fail(bytes.error());
      conf = parse_engines_conf(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  }
  change(conf);
  std::optional<Result<std::string>> text;
  // With text_first a bad value is reported even when there is no data folder; otherwise the path
  // and folder errors come first and the text is built below.
  if (text_first && !(text = write_engines_conf(conf))->ok()) return fail(text->error());
  if (!path) return fail(path.error());
  if (auto parent = parent_of(*path))
    if (int e = make_folders(*parent)) return fail(system_error_text(e));
  if (!text && !(text = write_engines_conf(conf))->ok()) return fail(text->error());
  return write_file_atomically(*path, text->value());
}

}  // namespace kl
