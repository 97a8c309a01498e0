#pragma once
// The one way the shell reads a whole file and the one way it replaces one: its settings
// and state files, the pages' files and the site's files all go through here.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fd_io.hpp"
#include "base/result.hpp"

namespace kl {

// The system's words for an error number and " (os error N)".
std::string system_error_text(int error_number);
// "not_found: ", "permission_denied: " or nothing, then `system_error_text`.
std::string io_error_text(int error_number);

// The folder and the last name of a path; trailing `/` name nothing. A relative name
// has the parent "" (the current folder); "/" has neither, and ".." or "." no name.
std::optional<std::string_view> parent_of(std::string_view path);
std::optional<std::string_view> name_of(std::string_view path);

// Makes a folder and every missing one above it (0777 less the umask); "" is the
// current folder. 0, or the error number.
int make_folders(std::string_view folder);

// Opens the folder `relative` ("a/b") beneath the open folder `root`, making missing
// parts (0777 less the umask) when `make`. A part that is empty, "." or "..", or that is
// a link, is refused (the kernel resolves each part beneath the one before, following no
// link), so a name built from a page's text reaches nothing outside the root, whatever
// rule cleaned it. "" is the root itself.
Result<Fd> open_folder_beneath(int root, std::string_view relative, bool make);

// --- Reading ---------------------------------------------------------------------------

// Settings and state files are small (grants.json, the largest, holds at most 1,100
// paths); a larger one is not the shell's own (a sparse file, a file of another program)
// and counts as unreadable.
inline constexpr std::uint64_t settings_file_max_bytes = std::uint64_t(8) << 20;
inline constexpr std::string_view not_regular_text = "not_a_file: that is not a regular file";

// Reads a regular file whole, links followed. The file is opened without waiting and
// looked at once open, so a FIFO cannot hold the thread and a device cannot feed it
// without end: a folder gives EISDIR's text, anything else that is not a regular file
// `not_regular_text`. A file larger than `max_bytes`, by its size or by what it turns
// out to hold, gives `too_large`.
Result<Bytes> read_whole_file(const std::string& path, std::uint64_t max_bytes, std::string_view too_large);

// The same into memory the caller has, of the size the file had when looked at (so that the
// bytes are made once, where they are wanted): false, with `to` holding nothing useful,
// when the file does not hold exactly `to.size()` bytes (it changed since); the errors and
// their texts as `read_whole_file`.
Result<bool> read_whole_file_into(const std::string& path, std::span<std::uint8_t> to);

// A settings or state file's bytes: none when it is missing, unreadable, not a regular
// file or larger than `max_bytes`. Such a file counts as invalid.
std::optional<std::string> read_file_text(const std::filesystem::path& path,
                                          std::uint64_t max_bytes = settings_file_max_bytes);

// The same, for a settings or state file that the shell starts without when it cannot be
// used: a file that is there but unreadable, not a regular file or too large is logged
// (`log_unusable_file`); a missing one, the usual first start, is not.
std::optional<std::string> read_settings_text(const std::filesystem::path& path,
                                              std::uint64_t max_bytes = settings_file_max_bytes);

// One line on standard error naming a settings or state file the shell cannot use and
// why: the shell goes on with that file's defaults. A later write replaces it with only
// what the shell holds then, so the file, as it was found, is first kept beside it as
// "<name>.unreadable" (one copy, the newest), and that is said too: the person's entries
// are never lost and never gone without a word. Said once per file however often it is
// read; the shell remembers the last 32 such files.
void log_unusable_file(const std::filesystem::path& path, std::string_view why);
inline constexpr std::string_view unreadable_suffix = ".unreadable";

// The last `max_bytes` of a regular file (all of it when smaller), with the same checks:
// for logs, whose end is what is wanted.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// --- Replacing -------------------------------------------------------------------------

// The permission bits of the file a replacement leaves.
struct FileMode {
  mode_t bits = 0666;         // for a new file, less the process's umask
  bool keep_existing = true;  // an existing regular file keeps its own bits
  // Anything but a regular file at the target (a link, a FIFO, a folder) is refused
  // before anything is written, rather than replaced: for files a page names, where a
  // link may be the person's own and a FIFO must not hold a thread.
  bool regular_only = false;
  // False: a new file has `bits` whatever the umask, for a program that must stay runnable.
  bool less_umask = true;
};
// For files that name the person's own things (the paths in grants.json): readable by
// the person alone, whatever the file it replaces allowed.
inline constexpr FileMode private_file{0600, false};

enum class TempFile { unnamed_if_possible, named };

// Replaces a file whole: the bytes go to a temporary file beside it (created exclusively,
// under a short name of fixed length, so any target name that fits the folder fits),
// which is synced and renamed over the target; then the folder is synced. A reader sees
// the old bytes or all of the new ones; on failure the temporary file is removed and
// the target is as it was. Missing parent folders are made (0777 less the umask). A link
// at the target is replaced itself, not followed. A target found unusable
// (`log_unusable_file`) is kept aside first.
// Where the file system allows it the temporary file has no name until just before the
// rename, so a writer killed part way leaves nothing behind; elsewhere (or with
// `TempFile::named`) it is named from the start.
Status write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, FileMode mode = {},
                             TempFile temp = TempFile::unnamed_if_possible);
Status write_file_atomically(const std::string& path, std::string_view text, FileMode mode = {},
                             TempFile temp = TempFile::unnamed_if_possible);

// The same for the file `name` in an open folder.
Status write_file_atomically_in(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                FileMode mode = {}, TempFile temp = TempFile::unnamed_if_possible);

// The same through a temporary file whose name the file's own format gives (a name in
// the target's folder). A leftover of that name, from a writer that died before its
// rename, is removed first, so one crash does not stop every later write; the file is
// then created exclusively and never through a link. Only for a file that one writer
// at a time replaces, under its own lock.
Status write_file_atomically_through(const std::string& path, std::string_view temp_name, std::string_view text,
                                     FileMode mode = {});

// The steps that make a replacement last through a power cut, in the order they must come:
// a rename ahead of the sync would leave a named file whose bytes may never have reached the
// disk.
enum class ReplaceStep { write, sync, rename, sync_folder };
// In a build configured for tests every replacement tells each step, once done, to this hook
// with the target's name; elsewhere it is never called. One hook for the process; an empty
// one removes it.
using ReplaceStepHook = std::function<void(std::string_view name, ReplaceStep step)>;
void set_replace_step_hook(ReplaceStepHook hook);

}  // namespace kl
