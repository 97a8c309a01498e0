/*
 * Hands scenes and sliced plates to outside programs: it reports which viewers are present, picks
 * the package entry a viewer can read, claims a folder for the hand-off, and saves a plate behind
 * an import link. One table of programs drives both the lookup by id and the JSON list. The two
 * functions that make folders create and open the parent first, then work relative to that
 * descriptor, so later steps do not resolve the parent's path again.
 */
#include "engines/open_in.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "engines/addons.hpp"
#include "engines/engine_table.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

constexpr std::string_view usdview_programs[] = {"usdview"};
constexpr std::string_view usd_only[] = {"usd"};
constexpr std::string_view usd_and_glb[] = {"usd", "glb"};

// The system row names no programs, since open_list_json reports it as found without a search.
constexpr OpenProgram programs[] = {
    {"usdview", "usdview", usdview_programs, usd_only},
    {"system", "The system's own program", {}, usd_and_glb},
};

constexpr std::string_view usd_scenes[] = {"scene.usdc", "scene.usdz", "scene.usda"};
constexpr std::string_view glb_scenes[] = {"scene.glb"};

constexpr int handoff_names = 999;
constexpr std::string_view handoff_root = "Korvelin hand-off";

}  // namespace

std::span<const OpenProgram> open_programs() { return programs; }

const OpenProgram* open_program_by_id(std::string_view id) {
  for (const auto& row : programs)
    if (row.id == id) return &row;
  return nullptr;
}

std::string open_list_json() {
  auto folders = platform::absolute_path_folders();
  OrderedJson out = OrderedJson::array();
  for (const auto& row : programs) {
    std::vector<std::string> names(row.programs.begin(), row.programs.end());
    OrderedJson item;
    item["id"] = row.id;
    item["name"] = row.name;
    item["found"] = row.id == "system" || !find_in_folders(names, folders).empty();
    item["version"] = "";
    item["reads"] = std::vector<std::string>(row.reads.begin(), row.reads.end());
    out.push_back(std::move(item));
  }
  return out.dump();
}

Result<std::string> documents_folder() {
  // GLib owns this string and may return null, so it is copied and not freed here.
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); documents && *documents)
    return std::string(documents);
  const char* home = std::getenv("HOME");
  // A relative HOME would make the result depend on the working directory, so it counts as
  // missing.
  if (!home || home[0] != '/') return fail(engine_error("job_failed", "no Documents folder"));
  return std::string(home) + "/Documents";
}

const PackageEntry* scene_entry(const std::vector<PackageEntry>& package, std::string_view kind) {
  std::span<const std::string_view> names;
  if (kind == "usd") names = usd_scenes;
  if (kind == "glb") names = glb_scenes;
  // Names are the outer loop so that their order beats the package's: with scene.usda stored
  // before scene.usdc, the usdc entry still wins. A kind other than usd or glb leaves no names and
  // gives null. The pointer leads into the package vector and is valid only while that stays
  // unchanged.
  for (auto name : names)
    for (const auto& entry : package)
      if (entry.name == name) return &entry;
  return nullptr;
}

Result<std::pair<std::string, Fd>> claim_handoff_folder(const std::string& documents, const std::string& base) {
  if (int e = make_folders(documents)) return fail(job_failed_error(e));
  Fd top(::open(documents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return fail(job_failed_error(errno));
  auto root = open_folder_beneath(top.get(), std::string(handoff_root), true);
  if (!root) return fail(engine_error("job_failed", root.error()));
  for (int n = 1; n <= handoff_names; ++n) {
    std::string name = base + (n == 1 ? "" : "-" + std::to_string(n));
    // Creating the folder is both the test and the claim, so two hand-offs at once cannot get the
    // same one. For base "chair" the tries run chair, chair-2, up to chair-999; an error other
    // than EEXIST ends the search.
    if (::mkdirat(root->get(), name.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return fail(job_failed_error(errno));
    }
    auto folder = open_folder_beneath(root->get(), name, false);
    if (!folder) return fail(engine_error("job_failed", folder.error()));
    return std::pair{documents + "/" + std::string(handoff_root) + "/" + name, std::move(*folder)};
  }
  return fail(engine_error("job_failed", "no free folder name"));
}

std::string percent_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The table lookups need an unsigned byte, as a negative char would index outside hex. Byte
    // 0xC3 gives hex[12] and hex[3], so %C3.
    auto b = static_cast<unsigned char>(c);
    if (ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::string bambu_plate_name(const std::optional<std::string>& decoded) {
  std::string name;
  if (decoded)
    for (char c : *decoded) {
      // The cap counts kept characters and comes before the trim, so 80 leading blanks followed by
      // letters end as "plate".
      if (name.size() == 80) break;
      if (ascii_alnum(c) || c == ' ' || c == '_' || c == '-') name += c;
    }
  std::size_t a = name.find_first_not_of(' ');
  name = a == std::string::npos ? "" : name.substr(a, name.find_last_not_of(' ') - a + 1);
  return name.empty() ? "plate" : name;
}

Result<std::string> save_bambu_plate(std::span<const std::uint8_t> plate, const std::string& name) {
  // The data folder, not a shared temporary one: a fixed name there could be claimed
  // first by another user, and Bambu Connect would read their file.
  auto folder = data_path("korvelin-print");
  if (!folder) return fail(engine_error("job_failed", "no data folder"));
  // Opened beneath the data folder: a link planted at "korvelin-print" would otherwise
  // take the chmod and the plate somewhere else.
  auto data = parent_of(*folder);
  if (!data || data->empty()) return fail(engine_error("job_failed", "no data folder"));
  if (int e = make_folders(*data)) return fail(job_failed_error(e));
  Fd top(::open(std::string(*data).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return fail(job_failed_error(errno));
  auto print = open_folder_beneath(top.get(), "korvelin-print", true);
  if (!print) return fail(engine_error("job_failed", print.error()));
  // The folder may already exist with another mode, so the mode is set on every save.
  if (::fchmod(print->get(), 0700) != 0) return fail(job_failed_error(errno));
  // The name must hold no slash; results of bambu_plate_name meet that.
  std::string file = name + ".gcode.3mf";
  std::string path = *folder + "/" + file;
  if (auto saved = write_file_atomically_in(print->get(), file, plate, FileMode{0600, false}); !saved)
    return fail(engine_error("job_failed", saved.error()));
  // Both values are encoded so that a blank or & cannot split the query: "my part" travels as
  // my%20part.gcode.3mf.
  return "bambu-connect://import-file?path=" + percent_encode(path) + "&name=" + percent_encode(file) +
         "&version=1.0.0";
}

}  // namespace kl
