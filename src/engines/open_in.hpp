#pragma once
// "Open in" viewers and the printer maker's connector: scenes and sliced plates handed to
// programs outside the shell, which the shell starts and then leaves alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd_io.hpp"
#include "base/result.hpp"
#include "engines/package.hpp"

namespace kl {

struct OpenProgram {
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> programs;  // looked for in PATH's absolute folders
  std::span<const std::string_view> reads;
};

std::span<const OpenProgram> open_programs();
const OpenProgram* open_program_by_id(std::string_view id);
// The answer of kl_engine_open_list.
std::string open_list_json();

// The person's Documents folder: GLib's special folder (XDG_DOCUMENTS_DIR), else
// ~/Documents.
Result<std::string> documents_folder();

// The package's scene of that kind: a top-level entry of one of its names.
const PackageEntry* scene_entry(const std::vector<PackageEntry>& package, std::string_view kind);

// A new folder in Documents' "Korvelin hand-off" named `base`, or base-2 to base-999:
// claimed by creating it, and opened beneath Documents without following a link. Its
// path and the open folder.
Result<std::pair<std::string, Fd>> claim_handoff_folder(const std::string& documents, const std::string& base);

// Each byte that is not an ASCII letter or digit, "-", "_", "." or "~" as "%XX".
std::string percent_encode(std::string_view text);
// The plate's name from "x-kl-name": letters, digits, blanks, "_" and "-", at most 80,
// trimmed; "plate" when nothing is left.
std::string bambu_plate_name(const std::optional<std::string>& decoded);
// Saves the sliced plate in the data folder's "korvelin-print" and gives the import link.
Result<std::string> save_bambu_plate(std::span<const std::uint8_t> plate, const std::string& name);

}  // namespace kl
