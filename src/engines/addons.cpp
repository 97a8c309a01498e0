/*
 * Turns the JSON a page sends about an add-on into a checked declaration, finds one of its
 * programs on this computer, and builds the consent question and the arguments for the run.
 * check_addon_declaration is the gate: the key builders, the search and the argument expansion
 * take its fields as they are, so it has to pass first. Remembered paths and consents sit in one
 * engines conf map, kept apart by the prefixes of their keys. This code only reads that map;
 * saving to it and starting the program are left to the callers.
 */
#include "engines/addons.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/text.hpp"
#include "engines/engine_table.hpp"
#include "engines/engines_conf.hpp"
#include "engines/package.hpp"
#include "files/file_ops.hpp"
#include "platform/command_args.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

// Shells, script hosts, downloaders, privilege and process runners, and the openers that
// hand a file to whatever program the desktop picks: each would run anything at all.
// Besides the other systems' names, Linux's own: pkexec; xdg-open, gio, gnome-open and
// kde-open; busybox (a shell by another name); setsid, nohup, timeout, systemd-run and
// flatpak-spawn, which run their first argument.
constexpr std::string_view refused_programs[] = {
    "blender",  "sh",       "bash",       "zsh",      "fish",        "dash",          "csh",        "tcsh",
    "ksh",      "cmd",      "powershell", "pwsh",     "wscript",     "cscript",       "mshta",      "rundll32",
    "regsvr32", "msiexec",  "bitsadmin",  "certutil", "curl",        "wget",          "ssh",        "scp",
    "nc",       "ncat",     "sudo",       "su",       "doas",        "env",           "xargs",      "osascript",
    "open",     "explorer", "start",      "pkexec",   "xdg-open",    "gio",           "gnome-open", "kde-open",
    "busybox",  "setsid",   "nohup",      "timeout",  "systemd-run", "flatpak-spawn",
};

// Matched as whole arguments: "{out}/a.png" is no placeholder, and its brace then fails the plain
// word test. expand_addon_args needs a branch for each name here, or the name would reach the
// program unexpanded.
constexpr std::string_view placeholders[] = {"{script}", "{job}",    "{manifest}", "{out}",
                                             "{width}",  "{height}", "{samples}"};

// Compared with the lower-cased part before any "=", so entries must be lower case; "-E" and
// "--eval=1" are both caught.
constexpr std::string_view inline_code_flags[] = {
    "-c", "-e", "-m", "-x", "-i", "--eval", "--exec", "--command", "-command", "-encodedcommand", "--print", "-p"};

bool is_placeholder(std::string_view arg) {
  return std::find(std::begin(placeholders), std::end(placeholders), arg) != std::end(placeholders);
}

// The argument quoted, with quotes, backslashes and control characters escaped.
std::string debug_form(std::string_view arg) {
  std::string out = "\"";
  for (std::size_t i = 0; i < arg.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
    // count as a control character.
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// A missing member and one of another type both read as empty text, so the checks see a single
// case.
std::string string_member(const Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Items that are not strings are dropped, not refused: ["a", 1, "b"] gives two entries, and the
// later limits count those.
std::vector<std::string> string_list(const Json& value, const char* key) {
  std::vector<std::string> out;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// stat follows symbolic links, so a link to a file counts and a dangling one does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Json> read_addon_header(const CommandCall& call) {
  auto value = json_header(call, "x-kl-engine");
  if (!value) return engine_invalid("missing job");
  return std::move(*value);
}

// The first rule broken decides the answer. A value that is not an object leaves the fields empty,
// and the empty program list is refused at the latest.
Result<AddonDeclaration> check_addon_declaration(const Json& value) {
  AddonDeclaration d;
  if (value.is_object()) {
    d.addon = string_member(value, "addon");
    d.programs = string_list(value, "programs");
    d.script = string_member(value, "script");
    d.args = string_list(value, "args");
  }
  if (!is_plain_id(d.addon)) return engine_invalid("the add-on's id is not an id");
  if (d.programs.empty() || d.programs.size() > 4 ||
      !std::all_of(d.programs.begin(), d.programs.end(), [](const auto& p) { return is_plain_program_name(p); }))
    return engine_invalid("the program names are not plain names");
  // Compared in lower case, so "Bash" is refused like "bash". The error has a code of its own,
  // which tells a denied program from a malformed declaration.
  for (const auto& program : d.programs)
    if (std::find(std::begin(refused_programs), std::end(refused_programs), lower_text(program)) !=
        std::end(refused_programs))
      return fail(engine_error("denied_program", program + " is a program an add-on may not run"));
  const auto& s = d.script;
  // Three slashes allow two folders below engine/: "engine/a/b/run.py" is within the count, one
  // level more is not.
  if (!is_plain_entry_name(s) || s.size() < 7 || !starts_with(s, "engine/") || s.size() > 120 ||
      std::count(s.begin(), s.end(), '/') > 3)
    return engine_invalid("the script must be a file under engine/ in the add-on");
  if (d.args.size() > 16) return engine_invalid("too many arguments");
  for (const auto& arg : d.args)
    if (!is_placeholder(arg) && !is_plain_argument(arg))
      return engine_invalid("the argument " + debug_form(arg) + " is not a placeholder or a plain word");
  // Without this placeholder the program would start without being told the script's path.
  if (std::find(d.args.begin(), d.args.end(), "{script}") == d.args.end())
    return engine_invalid("the arguments must pass {script}");
  return d;
}

// Takes up to two dashes, then a letter or digit, then letters, digits and "_.=-", 42 characters
// at most. "--samples=64" passes; "-c=x" fails on its flag and "a/b" on the slash.
bool is_plain_argument(std::string_view arg) {
  std::string flag = ascii_lower(arg.substr(0, arg.find('=')));
  if (std::find(std::begin(inline_code_flags), std::end(inline_code_flags), flag) != std::end(inline_code_flags))
    return false;
  if (arg.size() > 42) return false;
  // npos covers the empty argument as well as one of dashes alone, so `rest` below has a first
  // character to look at.
  std::size_t dashes = arg.find_first_not_of('-');
  if (dashes == std::string_view::npos || dashes > 2) return false;
  std::string_view rest = arg.substr(dashes);
  if (!ascii_alnum(rest.front())) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '=' || c == '-'; });
}

std::string lower_file_stem(std::string_view path) {
  return lower_text(lossy_utf8(std::filesystem::path(std::string(path)).stem().string()));
}

// The program goes in as declared, not lower-cased, so saving and looking up must both use the
// declaration's spelling.
std::string addon_program_key(const AddonDeclaration& d, const std::string& program) {
  return "program:" + d.addon + ":" + program;
}

// Holds the add-on as well as the program: a consent given to one add-on does not count for
// another that names the same program.
std::string addon_consent_key(const AddonDeclaration& d, const std::string& program) {
  return "allow:" + d.addon + ":" + program;
}

// The declared order wins over the source: a PATH hit for the first name is taken before a
// remembered file of the second. For one name, the remembered file comes first.
std::optional<AddonProgram> find_addon_program(const AddonDeclaration& d) {
  auto conf = read_engines_conf();
  auto folders = platform::absolute_path_folders();
  for (const auto& program : d.programs) {
    auto remembered = conf.find(addon_program_key(d, program));
    // Tested again at each search, since the file may have gone since it was picked; a stale entry
    // falls through to PATH.
    if (remembered != conf.end() && is_regular_file(remembered->second) &&
        lower_file_stem(remembered->second) == lower_text(program))
      return AddonProgram{remembered->second, program};
    const std::string names[] = {program};
    auto hits = find_in_folders(names, folders);
    if (!hits.empty()) return AddonProgram{hits.front(), program};
  }
  return std::nullopt;
}

std::string addon_display_name(const Json& value, const AddonDeclaration& d) {
  std::string name = d.addon;
  if (value.is_object())
    if (auto it = value.find("name"); it != value.end() && it->is_string()) name = it->get<std::string>();
  // The question quotes the name: a quote of its own could fake where it ends.
  std::erase(name, '"');
  std::string shown;
  push_printable_text(shown, name, 60);
  return shown;
}

std::string addon_consent_text(const std::string& display_name, const std::string& program) {
  return "The add-on \"" + display_name + "\" wants to run the program \"" + program +
         "\" on this computer, with a script that comes with the add-on.\n\n"
         "A script can do anything the program can. Only allow this for an add-on you trust.";
}

// Each argument gives exactly one argument, in the same order, so a folder with spaces in its path
// does not split. With folder "/tmp/j", "{out}" becomes "/tmp/j/out". The job file's name must
// match the one addon_start_allowed writes.
std::vector<std::string> expand_addon_args(const std::vector<std::string>& args, const std::string& folder,
                                           const std::string& script, const RenderSettings& settings) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg == "{script}")
      out.push_back(lossy_utf8(folder + "/" + script));
    else if (arg == "{job}")
      out.push_back(lossy_utf8(folder + "/kl-engine-job.json"));
    else if (arg == "{manifest}")
      out.push_back(lossy_utf8(folder + "/" + std::string(manifest_name)));
    else if (arg == "{out}")
      out.push_back(lossy_utf8(folder + "/out"));
    else if (arg == "{width}")
      out.push_back(std::to_string(settings.width));
    else if (arg == "{height}")
      out.push_back(std::to_string(settings.height));
    else if (arg == "{samples}")
      out.push_back(std::to_string(settings.samples));
    else
      out.push_back(arg);
  }
  return out;
}

}  // namespace kl
