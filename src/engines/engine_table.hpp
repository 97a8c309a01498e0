#pragma once
// The outside programs the shell knows by name, where it looks for them on this
// computer, and how it tells that a file really is one of them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/command.hpp"

namespace kl {

enum class EngineKind : std::uint8_t { render = 0, link = 1, process = 2, slicer = 3 };
std::string_view kind_name(EngineKind kind);

struct EngineVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  auto operator<=>(const EngineVersion&) const = default;
};

struct EngineEntry {
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> programs;  // lower case, without ".exe"
  EngineVersion min_version;
  EngineKind kind;
};

// The built-in table, in the order the list answers it.
std::span<const EngineEntry> engine_table();
const EngineEntry* engine_by_id(std::string_view id);

// Where the standard places of the engines are on this computer. One table, so that
// tests can point the search at a tree of their own.
struct EnginePlaces {
  std::vector<std::string> slicer_folders;  // searched for the slicers' program names
  std::vector<std::string> unreal_folders;  // holding UE_<major>.<minor> install folders
  // The absolute folders of PATH, then /usr/local/bin and /usr/bin; Epic's launcher
  // installs under /opt/Epic Games, a person's own copy under ~/Epic Games.
  static EnginePlaces standard();
};

struct EngineInfo {
  std::string id;
  std::string name;
  std::string kind;
  bool found = false;
  std::string version;
  std::string path;
  std::string why;
};

OrderedJson engine_info_json(const EngineInfo& info);
std::string write_engine_info(const EngineInfo& info);

// Full Unicode lower-casing, as a file name's case is compared.
std::string lower_text(std::string_view text);

// "<code>: <message>", the facility's error form.
std::string engine_error(std::string_view code, std::string_view message);
// A refusal with the code "invalid".
Error engine_invalid(const std::string& message);
// "job_failed: " and the system's text of the error number.
std::string job_failed_error(int error_number);

std::optional<EngineVersion> parse_unreal_version(std::string_view folder_name);

// The program the path names for that engine, or the refusal the page is shown.
Result<std::string> check_program_path(const EngineEntry& entry, const std::string& path);

// Every folder/name that is a regular file, folders first, then names, in order.
std::vector<std::string> find_in_folders(std::span<const std::string> names, std::span<const std::string> folders);

// The search: the remembered program first, then the standard places. Never fails.
EngineInfo find_engine(const EngineEntry& entry, const EnginePlaces& places);

}  // namespace kl
