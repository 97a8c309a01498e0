#pragma once
// The file work behind the pages' readFile, writeFile, createFileExclusive, removeFile,
// stat and listDir. Each step here blocks: callers run it on the blocking pool.
// Paths are used exactly as given; the grant check happens before, in the commands.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kl {

// Pages get files whole, in memory; beyond this a read is refused instead of
// exhausting the shell's memory.
inline constexpr std::uint64_t max_read_bytes = std::uint64_t(1) << 30;
inline constexpr std::string_view too_large_text = "too_large: files over 1 GiB cannot be handed to a page";

// "not_found: ", "permission_denied: " or nothing, then the system's words and
// " (os error N)".
std::string io_error_text(int error_number);

// Writes a temporary file beside the target (created exclusively), syncs it and renames
// it over the target: the target holds its old content or all of the new one. An
// existing regular file keeps its permission bits. Creates missing parent folders.
// The temporary file is unnamed until just before the rename where the file system
// allows it, so a writer killed part way leaves nothing; elsewhere it is a named file.
enum class TempFile { unnamed_if_possible, named };
Status atomic_write_task(const std::string& path, std::span<const std::uint8_t> bytes,
                         TempFile temp = TempFile::unnamed_if_possible);

// True when this call created the file; false when anything already had the name.
Result<bool> create_exclusive_task(const std::string& path, std::span<const std::uint8_t> bytes);

// True when this call removed the name (a link itself, never its target).
Result<bool> remove_file_task(const std::string& path);

Result<Bytes> read_file_task(const std::string& path);

struct FileStat {
  std::uint64_t size = 0;
  std::optional<double> mtime;  // whole milliseconds since 1970
};
// A regular file's size and time (links followed); none for anything else.
std::optional<FileStat> stat_task(const std::string& path);

struct ListEntry {
  std::string name;
  bool dir = false;  // the entry itself, links not followed
};
// Folders first, then by lower-cased name; equal names keep the folder's order.
Result<std::vector<ListEntry>> list_dir_task(const std::string& path);

// The folder and the last name of a path; trailing `/` name nothing. A relative name
// has the parent "" (the current folder); "/" has neither, and ".." or "." no name.
std::optional<std::string_view> parent_of(std::string_view path);
std::optional<std::string_view> name_of(std::string_view path);

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kl
