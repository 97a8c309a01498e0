#pragma once
// The file work behind the pages' readFile, writeFile, createFileExclusive, removeFile,
// stat and listDir. Each step here blocks: callers run it on the blocking pool.
// Paths are used exactly as given; the grant check happens before, in the commands.
// A page's write is base's one atomic writer, `write_file_atomically`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"

namespace kl {

// Pages get files whole, in memory; beyond this a read is refused instead of
// exhausting the shell's memory.
inline constexpr std::uint64_t max_read_bytes = std::uint64_t(1) << 30;
inline constexpr std::string_view too_large_text = "too_large: files over 1 GiB cannot be handed to a page";

// A file whole, for a page: a regular file of at most `max_read_bytes`.
Result<Bytes> read_file_for_page(const std::string& path);

// True when this call created the file; false when anything already had the name.
Result<bool> create_exclusive_task(const std::string& path, std::span<const std::uint8_t> bytes);

// True when this call removed the name (a link itself, never its target).
Result<bool> remove_file_task(const std::string& path);

struct FileStat {
  std::uint64_t size = 0;
  std::optional<double> mtime;  // whole milliseconds since 1970
};
// A regular file's size and time (links followed); none for anything else.
std::optional<FileStat> stat_regular_file(const std::string& path);

struct ListEntry {
  std::string name;
  bool dir = false;  // the entry itself, links not followed
};
// Folders first, then by lower-cased name; equal names keep the folder's order.
Result<std::vector<ListEntry>> list_folder(const std::string& path);

// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kl
