/*
 * Copies the files of a scene package into a folder of an Unreal project and sets two USD layers
 * beside them. The package, the project, the manifest and the scene file are checked first, so a
 * refusal there leaves the project untouched. The hand-off folder is then opened once, and its
 * descriptor is what the writers work from. A failure during the writing leaves the files already
 * sent in place.
 */
#include "engines/unreal_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fd_io.hpp"
#include "base/fs.hpp"
#include "engines/engine_table.hpp"
#include "engines/package.hpp"

namespace kl {

namespace {

// In USD an earlier sublayer is stronger, so the user layer comes before the scene: what the
// person sets there wins over what the page sent.
std::string root_layer(const std::string& name, const std::string& scene) {
  return "#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Z\"\n    metersPerUnit = 1\n    subLayers = [\n"
         "        @./" +
         name + ".user.usda@,\n        @./" + scene + "@\n    ]\n)\n";
}
constexpr std::string_view user_layer = "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";

// Each entry's folder is opened beneath the hand-off folder and its file replaced there
// by the one atomic writer: a link in the project, wherever it was planted, is never
// followed, and a send cut short leaves each file old or whole.
Status write_entry(int folder, const PackageEntry& entry) {
  auto parent = parent_of(entry.name);
  auto leaf = name_of(entry.name);
  if (!parent || !leaf) return fail(job_failed_error(EINVAL));
  auto into = open_folder_beneath(folder, *parent, true);
  if (!into) return fail(engine_error("job_failed", into.error()));
  if (auto written = write_file_atomically_in(into->get(), std::string(*leaf), entry.bytes, FileMode{0666, false});
      !written)
    return fail(engine_error("job_failed", written.error()));
  return ok_status();
}

// Writes the layer only when nothing has its name yet.
Status write_layer_once(int folder, const std::string& name, std::string_view text) {
  // O_EXCL makes the test and the creation one step. A link with this name, even a dangling one,
  // counts as present and is left alone.
  Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return errno == EEXIST ? ok_status() : Status(fail(job_failed_error(errno)));
  int e = write_all(fd.get(), text.data(), text.size());
  // A write can fail as late as the close, so its result counts too, but only if no earlier error
  // is there to report.
  if (!e) e = fd.close();
  if (e) return fail(job_failed_error(e));
  return ok_status();
}

}  // namespace

Status check_unreal_project(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return fail(engine_error("not_found", "that folder is not there"));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    struct stat st {};
    // The file is looked at through links, and a folder called "x.uproject" does not count.
    // Neither does a file named just ".uproject", which has no extension to std::filesystem.
    if (p.extension() == ".uproject" && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ok_status();
  }
  return fail(engine_error("not_a_project", "that folder has no Unreal project file (.uproject)"));
}

Result<std::string> hand_off_scene(std::span<const std::uint8_t> package, const std::string& project,
                                   std::string_view scene_name) {
  auto entries = read_package(package);
  if (!entries) return fail(entries.error());
  if (auto p = check_unreal_project(project); !p) return fail(p.error());
  // Names must match in full, so a manifest or scene inside a subfolder of the package is not
  // found.
  auto has = [&](std::string_view name) {
    for (const auto& e : *entries)
      if (e.name == name) return true;
    return false;
  };
  if (!has(manifest_name)) return fail(engine_error("no_manifest", "the package has no manifest"));
  std::string scene;
  // The order is a preference: with both scene.usdc and scene.usda present, the root layer points
  // to the first, though both are written.
  for (std::string_view name : {"scene.usdc", "scene.usdz", "scene.usda"})
    if (scene.empty() && has(name)) scene = name;
  if (scene.empty()) return fail(engine_error("no_file", "the package has no USD file"));
  std::string name = clean_handoff_name(scene_name);
  // The project is the person's own pick, links and all; what lies beneath it is opened
  // beneath it.
  Fd root(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail(job_failed_error(errno));
  // Titles that clean to the same name share a folder; two empty ones both become "scene".
  auto folder = open_folder_beneath(root.get(), "Korvelin/" + name, true);
  if (!folder) return fail(engine_error("job_failed", folder.error()));
  for (const auto& entry : *entries)
    if (auto w = write_entry(folder->get(), entry); !w) return fail(w.error());
  // Written after the entries, so a new root layer does not point to a scene that failed to
  // arrive.
  if (auto w = write_layer_once(folder->get(), name + ".root.usda", root_layer(name, scene)); !w)
    return fail(w.error());
  if (auto w = write_layer_once(folder->get(), name + ".user.usda", user_layer); !w) return fail(w.error());
  return project + "/Korvelin/" + name;
}

}  // namespace kl
