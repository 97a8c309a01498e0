/*
 * Does the blocking disk work of the page commands and reports failures as values: error text from
 * the system's error number, or an empty optional from stat_regular_file. Whole-file reading is
 * passed on to base with the page's size limit; creating, removing and listing call the system
 * directly. The functions share no state and look at no grant.
 */
#include "files/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd_io.hpp"
#include "base/text.hpp"

namespace kl {

namespace {

Error io_fail(int error_number) { return fail(io_error_text(error_number)); }

// g_utf8_strdown expects valid UTF-8, so list_folder passes the name already repaired by
// lossy_utf8. The result is GLib's memory, hence g_free.
std::string lower_for_sort(const std::string& name) {
  std::unique_ptr<gchar, decltype(&g_free)> low(g_utf8_strdown(name.c_str(), gssize(name.size())), g_free);
  return low ? std::string(low.get()) : name;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::unique_ptr<gchar, decltype(&g_free)> text(g_utf8_make_valid(bytes.data(), gssize(bytes.size())), g_free);
  return std::string(text.get());
}

Result<Bytes> read_file_for_page(const std::string& path) {
  return read_whole_file(path, max_read_bytes, too_large_text);
}

Result<bool> create_exclusive_task(const std::string& path, std::span<const std::uint8_t> bytes) {
  // c_str() ends at the first NUL, so such a path would otherwise name a different, shorter one.
  if (has_nul(path)) return io_fail(EINVAL);
  if (auto parent = parent_of(path))
    if (int err = make_folders(*parent)) return io_fail(err);
  // O_EXCL makes the test for the name and the creation one step, so of two callers racing for a
  // name only one gets true. An existing link also counts as taken, even when its target is gone.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return io_fail(errno);
  }
  // Each step runs only when the one before succeeded, and a failing close counts as well: true
  // means that write, sync and close all reported success.
  int err = write_all(fd.get(), bytes.data(), bytes.size());
  if (!err) err = sync_fd(fd.get());
  if (!err) err = fd.close();
  if (err) {
    // This call made the file, so a later call must still be able to.
    if (fd.valid()) fd.close();
    ::unlink(path.c_str());
    return io_fail(err);
  }
  return true;
}

Result<bool> remove_file_task(const std::string& path) {
  if (has_nul(path)) return io_fail(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return false;
    return io_fail(errno);
  }
  if (S_ISDIR(st.st_mode)) return fail("not_a_file: that is a folder");
  if (::unlink(path.c_str()) < 0) {
    // The name can vanish between lstat and unlink; that gives the same false as a name that was
    // never there.
    if (errno == ENOENT) return false;
    return io_fail(errno);
  }
  return true;
}

std::optional<FileStat> stat_regular_file(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStat out;
  out.size = std::uint64_t(st.st_size);
  // 12 s and 345678901 ns give 12345: the division drops the rest of the millisecond. A time
  // before 1970 leaves mtime empty, though the size is still reported.
  if (st.st_mtim.tv_sec >= 0) out.mtime = double(std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  return out;
}

Result<std::vector<ListEntry>> list_folder(const std::string& path) {
  if (has_nul(path)) return io_fail(EINVAL);
  auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(path.c_str()), close_dir);
  if (!dir) return io_fail(errno);
  struct Row {
    ListEntry entry;
    std::string order;
  };
  std::vector<Row> rows;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st {};
      // Some file systems leave d_type unknown, so the entry is looked up relative to the open
      // folder. If that fails, it is listed as a file.
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string name = lossy_utf8(raw);
    std::string order = lower_for_sort(name);
    rows.push_back({{std::move(name), is_dir}, std::move(order)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.dir != b.entry.dir) return a.entry.dir;
    return a.order < b.order;
  });
  std::vector<ListEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.entry));
  return out;
}

}  // namespace kl
