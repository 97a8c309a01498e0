/*
 * Turns the file name an engine reports into that file's bytes, or into a refusal. The name must
 * fit a short list of shapes before the disk is touched; then the file must be a regular one
 * within the size cap, and its resolved path must lie beneath the resolved job folder. Only after
 * that is it read.
 */
#include "engines/results.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.hpp"
#include "engines/engine_table.hpp"
#include "engines/package.hpp"

namespace kl {

namespace {

// Also serves as a marker: collect_result compares the read error with this text to tell an
// oversized file from other failures.
constexpr std::string_view not_plain = "bad_result: the picture is not a plain file, or is too big";

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// "out/a.png" passes; "out/b/a.png" has a second slash and is refused. G-code and JSON pass only
// under the exact names listed.
bool may_hand_back(std::string_view result) {
  if (!is_plain_entry_name(result) || result.substr(0, 4) != "out/" ||
      std::count(result.begin(), result.end(), '/') != 1)
    return false;
  for (std::string_view end : {".png", ".exr", ".zip"})
    if (ends_with(result, end)) return true;
  for (std::string_view exact : {"out/result.json", "out/plate.gcode", "out/plate_1.gcode", "out/plate.gcode.3mf"})
    if (result == exact) return true;
  return false;
}

}  // namespace

Result<Bytes> collect_result(const std::string& folder, const std::string& result) {
  if (!may_hand_back(result)) return fail("bad_result: the engine named a file it may not hand back");
  std::string path = folder + "/" + result;
  struct stat st {};
  // lstat looks at the link itself, so a result that is a symbolic link fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &st) != 0) return fail("no_picture: the engine did not make a picture");
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > max_result_bytes) return fail(std::string(not_plain));
  std::error_code ec;
  auto file = std::filesystem::canonical(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  auto base = std::filesystem::canonical(folder, ec);
  if (ec) return fail(system_error_text(ec.value()));
  // Compared component by component, so "/jobs/1" does not count as a parent of "/jobs/10", as it
  // would in a plain text comparison.
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (b != base.end()) return fail("bad_result: the picture is outside the job folder");
  // Read with the same cap: a file that grew since it was looked at is refused as well.
  auto bytes = read_whole_file(file.string(), max_result_bytes, not_plain);
  if (!bytes) {
    if (bytes.error() == not_plain) return fail(bytes.error());
    std::string_view text = bytes.error();
    // Drops a one-word prefix: "open: Permission denied" becomes "Permission denied". A prefix
    // with a blank in it stays.
    if (auto colon = text.find(": "); colon != std::string_view::npos && text.substr(0, colon).find(' ') == text.npos)
      text.remove_prefix(colon + 2);
    return fail("no_picture: " + std::string(text));
  }
  return std::move(*bytes);
}

}  // namespace kl
