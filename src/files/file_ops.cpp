#include "files/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include "base/text.hpp"

namespace kl {

namespace {

// Closes on every path out; release() hands the descriptor over.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closing can report a delayed write error, so the final close is checked.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r < 0 ? errno : 0;
  }

 private:
  int fd_;
};

Error io_fail(int error_number) { return fail(io_error_text(error_number)); }

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(std::size_t(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

std::optional<std::string_view> parent_of(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // "/" or ""
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return std::string_view{};
  std::size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string_view::npos ? std::string_view("/") : path.substr(0, keep + 1);
}

std::optional<std::string_view> name_of(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t slash = path.rfind('/', end);
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                      end - (slash == std::string_view::npos ? 0 : slash + 1) + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

namespace {

int make_folders(std::string_view folder) {
  if (folder.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder), ec);
  return ec ? ec.value() : 0;
}

// A name only this write uses: the process id and the clock's nanoseconds, plus a
// counter so two writes in one nanosecond differ; creation is exclusive regardless.
std::string temp_name(const std::string& parent, std::string_view name) {
  static std::atomic<unsigned> sequence{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
  unsigned seq = sequence.fetch_add(1);
  std::string dir = parent == "/" ? "" : parent;
  if (seq == 0) return fmt::format("{}/.{}.kl-{}-{}.tmp", dir, lossy_utf8(name), ::getpid(), nanos);
  return fmt::format("{}/.{}.kl-{}-{}-{}.tmp", dir, lossy_utf8(name), ::getpid(), nanos, seq);
}

constexpr int max_name_attempts = 64;

// An unnamed file in the folder: a write killed part way leaves nothing behind. Gives
// the descriptor, or minus the error number; -EOPNOTSUPP when the file system cannot
// make one, and the caller makes a named file instead.
int open_unnamed(const std::string& parent) {
  int fd = ::open(parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -EOPNOTSUPP;
  return -errno;
}

// Gives the unnamed file its temporary name, just before the rename: the name, or the
// error number.
std::variant<std::string, int> name_unnamed(int fd, const std::string& parent, std::string_view name) {
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    std::string temp = temp_name(parent, name);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

Result<std::pair<int, std::string>> open_named(const std::string& parent, std::string_view name) {
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    std::string temp = temp_name(parent, name);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair{fd, temp};
    if (errno != EEXIST) return io_fail(errno);
  }
  return io_fail(EEXIST);
}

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

std::string io_error_text(int error_number) {
  char buf[256];
  std::string message = fmt::format("{} (os error {})", ::strerror_r(error_number, buf, sizeof buf), error_number);
  if (error_number == ENOENT) return "not_found: " + message;
  if (error_number == EACCES || error_number == EPERM) return "permission_denied: " + message;
  return message;
}

namespace {

// Returns none when the unnamed file could not be given a name (no /proc, or a system
// that refuses the link): the caller then writes again through a named file.
std::optional<Status> write_and_replace(const std::string& path, const std::string& parent, std::string_view name,
                                        std::span<const std::uint8_t> bytes, bool unnamed) {
  std::string temp;
  Fd fd;
  if (unnamed) {
    int opened = open_unnamed(parent);
    if (opened == -EOPNOTSUPP) return std::nullopt;
    if (opened < 0) return io_fail(-opened);
    fd = Fd(opened);
  } else {
    auto named = open_named(parent, name);
    if (!named) return fail(named.error());
    fd = Fd(named->first);
    temp = named->second;
  }
  auto give_up = [&](int err) -> Status {
    if (fd.valid()) fd.close();
    if (!temp.empty()) ::unlink(temp.c_str());
    return io_fail(err);
  };

  // Replacing a file's content should not widen or narrow who may read it.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    if (::fchmod(fd.get(), old.st_mode & 0777) < 0) return give_up(errno);
  if (int err = write_all(fd.get(), bytes)) return give_up(err);
  if (int err = sync_fd(fd.get())) return give_up(err);
  if (temp.empty()) {
    auto named = name_unnamed(fd.get(), parent, name);
    if (auto* err = std::get_if<int>(&named)) {
      if (*err == ENAMETOOLONG || *err == ENOSPC || *err == EDQUOT || *err == EROFS) return give_up(*err);
      return std::nullopt;
    }
    temp = std::move(std::get<std::string>(named));
  }
  if (int err = fd.close()) return give_up(err);
  if (::rename(temp.c_str(), path.c_str()) < 0) return give_up(errno);
  return ok_status();
}

}  // namespace

Status atomic_write_task(const std::string& path, std::span<const std::uint8_t> bytes, TempFile temp) {
  if (has_nul(path)) return io_fail(EINVAL);
  auto parent_view = parent_of(path);
  if (!parent_view) return fail("no folder");
  std::string parent(parent_view->empty() ? "." : *parent_view);
  if (int err = make_folders(*parent_view)) return io_fail(err);
  auto name = name_of(path);
  if (!name) return fail("no file name");
  if (temp == TempFile::unnamed_if_possible)
    if (auto done = write_and_replace(path, parent, *name, bytes, true)) return std::move(*done);
  return *write_and_replace(path, parent, *name, bytes, false);
}

Result<bool> create_exclusive_task(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (has_nul(path)) return io_fail(EINVAL);
  if (auto parent = parent_of(path))
    if (int err = make_folders(*parent)) return io_fail(err);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return io_fail(errno);
  }
  int err = write_all(fd.get(), bytes);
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
    if (errno == ENOENT) return false;
    return io_fail(errno);
  }
  return true;
}

Result<Bytes> read_file_task(const std::string& path) {
  if (has_nul(path)) return io_fail(EINVAL);
  // Non-blocking so that a granted FIFO cannot hold a thread of the pool forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return io_fail(errno);
  if (S_ISDIR(st.st_mode)) return io_fail(EISDIR);
  if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > max_read_bytes) return fail(std::string(too_large_text));
  Bytes out;
  out.resize(S_ISREG(st.st_mode) ? std::size_t(st.st_size) : 0);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      // The size fstat gave is reached (or there was none): read on in small steps, so
      // the usual single check for the end costs no larger buffer.
      std::uint8_t more[65536];
      ssize_t n = ::read(fd.get(), more, sizeof more);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_fail(errno);
      if (n == 0) break;
      if (used + std::size_t(n) > max_read_bytes) return fail(std::string(too_large_text));
      out.insert(out.end(), more, more + n);
      used = out.size();
      continue;
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(errno);
    }
    if (n == 0) break;
    used += std::size_t(n);
  }
  out.resize(used);
  return out;
}

std::optional<FileStat> stat_task(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStat out;
  out.size = std::uint64_t(st.st_size);
  if (st.st_mtim.tv_sec >= 0) out.mtime = double(std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  return out;
}

Result<std::vector<ListEntry>> list_dir_task(const std::string& path) {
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
