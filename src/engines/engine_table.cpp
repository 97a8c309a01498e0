/*
 * Finds the outside programs of a small built-in table on this computer and describes the result
 * in an EngineInfo, which can be turned into JSON. find_engine gathers candidate paths, the one
 * remembered in engines.conf ahead of the standard folders, and puts them through
 * check_program_path until one passes. For Unreal the version is then read from the names of the
 * folders above the program; no program is run to ask for it. The table is constant and nothing is
 * cached, so a new search looks at the disk afresh.
 */
#include "engines/engine_table.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "engines/engines_conf.hpp"
#include "files/file_ops.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view unreal_programs[] = {"unrealeditor"};
// Order matters: within one folder the names are tried from left to right, so the console program
// wins over prusa-slicer when both are there.
constexpr std::string_view prusa_programs[] = {"prusa-slicer-console", "prusa-slicer", "prusaslicer"};
constexpr std::string_view orca_programs[] = {"orca-slicer", "orcaslicer"};

// The minimum version only counts for Unreal, since find_engine reads no version for the slicers;
// their {0, 0} is never compared.
constexpr EngineEntry table[] = {
    {"unreal", "Unreal Engine", unreal_programs, {5, 3}, EngineKind::link},
    {"prusaslicer", "PrusaSlicer", prusa_programs, {0, 0}, EngineKind::slicer},
    {"orcaslicer", "OrcaSlicer", orca_programs, {0, 0}, EngineKind::slicer},
};

// Strict decimal: the whole text must be digits after at most one '+'. "5" and "+5" give 5; "",
// "+", "-5", "5a" and a number above 32 bits give nothing.
std::optional<std::uint32_t> read_u32(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// The install folders' editors, newest name first: UE_5.4 before UE_5.3 (and, since the
// names compare as bytes, UE_5.9 before UE_5.10).
std::vector<std::string> unreal_candidates(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that is missing or cannot be opened sets ec, so it adds no names and the search
    // goes on with the next root.
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& name : names)
      if (parse_unreal_version(name)) out.push_back(root + "/" + name + "/Engine/Binaries/Linux/UnrealEditor");
  }
  return out;
}

// Folders outrank names: every program name is tried in the first folder before the second folder
// is looked at.
std::vector<std::string> standard_candidates(const EngineEntry& entry, const EnginePlaces& places) {
  if (entry.id == "unreal") return unreal_candidates(places.unreal_folders);
  std::vector<std::string> out;
  for (const auto& folder : places.slicer_folders)
    for (auto name : entry.programs) out.push_back(folder + "/" + std::string(name));
  return out;
}

// Walks from the file up to the root and takes the nearest folder that reads as a version. For
// "/opt/Epic Games/UE_5.4/Engine/Binaries/Linux/UnrealEditor" it passes UnrealEditor, Linux,
// Binaries and Engine, then returns 5.4 from UE_5.4. The loop ends at "/", which has no relative
// part.
std::optional<EngineVersion> version_above(const std::string& program) {
  for (fs::path p = program; p.has_relative_path(); p = p.parent_path())
    if (auto v = parse_unreal_version(p.filename().string())) return v;
  return std::nullopt;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  // The root locale keeps the result the same on every computer; under Turkish rules "I" would not
  // become "i" and program names would stop matching.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view kind_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::render:
      return "render";
    case EngineKind::link:
      return "link";
    case EngineKind::process:
      return "process";
    case EngineKind::slicer:
      return "slicer";
  }
  // Reached only by a value outside the enum, since the switch covers each named kind.
  return "render";
}

std::span<const EngineEntry> engine_table() { return table; }

// The pointer leads into the constant table, so it stays valid and must not be freed; an unknown
// id gives nullptr.
const EngineEntry* engine_by_id(std::string_view id) {
  for (const auto& row : table)
    if (row.id == id) return &row;
  return nullptr;
}

EnginePlaces EnginePlaces::standard() {
  EnginePlaces places;
  places.slicer_folders = platform::absolute_path_folders();
  places.slicer_folders.push_back("/usr/local/bin");
  places.slicer_folders.push_back("/usr/bin");
  places.unreal_folders.push_back("/opt/Epic Games");
  // An unset, empty or relative HOME adds no folder, so the search never depends on the current
  // directory through it.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    places.unreal_folders.push_back(std::string(home) + "/Epic Games");
  return places;
}

OrderedJson engine_info_json(const EngineInfo& info) {
  OrderedJson out;
  out["id"] = info.id;
  out["name"] = info.name;
  out["kind"] = info.kind;
  out["found"] = info.found;
  out["version"] = info.version;
  out["path"] = info.path;
  out["why"] = info.why;
  return out;
}

std::string write_engine_info(const EngineInfo& info) { return engine_info_json(info).dump(); }

std::string engine_error(std::string_view code, std::string_view message) {
  return std::string(code) + ": " + std::string(message);
}

Error engine_invalid(const std::string& message) { return fail(engine_error("invalid", message)); }

std::string job_failed_error(int error_number) { return engine_error("job_failed", system_error_text(error_number)); }

// Takes the first two numbers after "UE_" and ignores what follows a second dot: "UE_5.4" and
// "UE_5.4.1" both give 5.4. "UE_5" has no minor part and "UE_5.4-old" has a minor that is not a
// number, so both give nothing.
std::optional<EngineVersion> parse_unreal_version(std::string_view folder_name) {
  if (!starts_with(folder_name, "UE_")) return std::nullopt;
  std::string_view rest = folder_name.substr(3);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view second = rest.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  auto major = read_u32(rest.substr(0, dot)), minor = read_u32(second);
  if (!major || !minor) return std::nullopt;
  return EngineVersion{*major, *minor};
}

// The name is tested before the disk, so a wrongly named path is answered with not_this_program
// even when no such file exists.
Result<std::string> check_program_path(const EngineEntry& entry, const std::string& path) {
  fs::path program = path;
  std::error_code ec;
  // A picked macOS bundle stands for the program inside it: "PrusaSlicer.app" becomes
  // "PrusaSlicer.app/Contents/MacOS/PrusaSlicer", whose lower-cased name is in the table.
  if (program.extension() == ".app" && fs::is_directory(program, ec))
    program = program / "Contents/MacOS" / program.stem();
  std::string name = lower_text(program.filename().string());
  // The table's names carry no ".exe", so "UnrealEditor.exe" is compared as "unrealeditor". The
  // size test keeps the subtraction from wrapping on short names.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  if (std::find(entry.programs.begin(), entry.programs.end(), name) == entry.programs.end())
    return fail(engine_error("not_this_program", "that file is not " + std::string(entry.name) + "'s program"));
  // stat follows links, so a link to a regular file passes, and the path returned is the link's
  // own.
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return fail(engine_error("not_found", "that file is not there"));
  if (!S_ISREG(st.st_mode)) return fail(engine_error("not_found", "that is not a program file"));
  return program.string();
}

// Names are joined as given, without changing case. A folder listed twice yields its files twice.
std::vector<std::string> find_in_folders(std::span<const std::string> names, std::span<const std::string> folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders)
    for (const auto& name : names) {
      std::string path = folder + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(path));
    }
  return out;
}

EngineInfo find_engine(const EngineEntry& entry, const EnginePlaces& places) {
  EngineInfo info{std::string(entry.id), std::string(entry.name), std::string(kind_name(entry.kind))};
  std::vector<std::string> candidates;
  auto conf = read_engines_conf();
  // The remembered path gets the same check as the others, so if that program was moved or deleted
  // the search falls through to the standard places.
  if (auto remembered = conf.find(std::string(entry.id)); remembered != conf.end())
    candidates.push_back(remembered->second);
  for (auto& c : standard_candidates(entry, places)) candidates.push_back(std::move(c));

  // The first candidate that passes the check settles the answer, even if its version turns out
  // too old or unknown; later candidates are not looked at.
  for (const auto& candidate : candidates) {
    auto program = check_program_path(entry, candidate);
    if (!program) continue;
    // The path is bound for JSON, which must be UTF-8. Where bytes had to be replaced, info.path
    // no longer names the file exactly.
    info.path = lossy_utf8(*program);
    auto version = entry.id == "unreal" ? version_above(*program) : std::nullopt;
    // A program without a readable version still counts as found. Slicers always end here.
    if (!version) {
      info.found = true;
      info.why = "unknown_version";
      return info;
    }
    info.version = std::to_string(version->major) + "." + std::to_string(version->minor);
    // Major is compared first, then minor, both as numbers: 5.10 passes a minimum of 5.3, while
    // 5.2 is reported as too_old with its path and version still filled in.
    info.found = *version >= entry.min_version;
    if (!info.found) info.why = "too_old";
    return info;
  }
  info.why = "not_found";
  return info;
}

}  // namespace kl
