#include "base/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <variant>

#include "kl/build_config.hpp"

#include "base/fd_io.hpp"
#include "base/text.hpp"

namespace kl {

namespace fs = std::filesystem;

std::string system_error_text(int error_number) {
  char buf[256];
  return std::string(::strerror_r(error_number, buf, sizeof buf)) + " (os error " + std::to_string(error_number) + ")";
}

std::string io_error_text(int error_number) {
  std::string message = system_error_text(error_number);
  if (error_number == ENOENT) return "not_found: " + message;
  if (error_number == EACCES || error_number == EPERM) return "permission_denied: " + message;
  return message;
}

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
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(start, end - start + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

namespace {

Error io_fail(int error_number) { return fail(io_error_text(error_number)); }

// A regular file open for reading, and its size then.
Result<std::pair<Fd, std::uint64_t>> open_regular(const std::string& path) {
  if (has_nul(path)) return io_fail(EINVAL);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, on whatever thread
  // asked (at start that is the event loop).
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return io_fail(errno);
  if (S_ISDIR(st.st_mode)) return io_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(std::string(not_regular_text));
  return std::pair{std::move(fd), std::uint64_t(st.st_size)};
}

// `tail`: a file larger than `max_bytes` gives its last `max_bytes` rather than failing.
template <class Buffer>
Result<Buffer> read_whole(const std::string& path, std::uint64_t max_bytes, std::string_view too_large,
                          bool tail = false) {
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  auto& [fd, size] = *opened;
  if (size > max_bytes) {
    if (!tail) return fail(std::string(too_large));
    if (::lseek(fd.get(), off_t(size - max_bytes), SEEK_SET) < 0) return io_fail(errno);
    size = max_bytes;
  }
  Buffer out(std::size_t(size), 0);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      // The size fstat gave is reached (files of /proc give none): read on in steps, so
      // the usual single look for the end needs no larger buffer.
      char more[65536];
      ssize_t n = ::read(fd.get(), more, sizeof more);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_fail(errno);
      if (n == 0) break;
      if (used + std::size_t(n) > max_bytes) {
        if (tail) break;  // it grew while being read: what was there at the look is enough
        return fail(std::string(too_large));
      }
      out.insert(out.end(), more, more + n);
      used = out.size();
      continue;
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(errno);
    if (n == 0) break;
    used += std::size_t(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

Result<Bytes> read_whole_file(const std::string& path, std::uint64_t max_bytes, std::string_view too_large) {
  return read_whole<Bytes>(path, max_bytes, too_large);
}

Result<bool> read_whole_file_into(const std::string& path, std::span<std::uint8_t> to) {
  auto opened = open_regular(path);
  if (!opened) return fail(opened.error());
  auto& [fd, size] = *opened;
  if (size != to.size()) return false;
  std::size_t used = 0;
  while (used < to.size()) {
    ssize_t n = ::read(fd.get(), to.data() + used, to.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(errno);
    if (n == 0) return false;  // shortened meanwhile
    used += std::size_t(n);
  }
  // One more byte would mean it grew meanwhile.
  std::uint8_t more;
  for (;;) {
    ssize_t n = ::read(fd.get(), &more, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(errno);
    return n == 0;
  }
}

std::optional<std::string> read_file_tail(const fs::path& path, std::uint64_t max_bytes) {
  auto text = read_whole<std::string>(path.native(), max_bytes, "too large", true);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_file_text(const fs::path& path, std::uint64_t max_bytes) {
  auto text = read_whole<std::string>(path.native(), max_bytes, "too large");
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_settings_text(const fs::path& path, std::uint64_t max_bytes) {
  auto text = read_whole<std::string>(path.native(), max_bytes, "too large");
  if (text) return std::move(*text);
  if (!starts_with(text.error(), "not_found: ")) log_unusable_file(path, text.error());
  return std::nullopt;
}

namespace {

// A settings or state file found unusable, as it was then (a file changed since is
// another one): said once, and kept aside before the first write over it.
struct UnusableFile {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec changed;
  bool regular;  // only a regular file's bytes are worth keeping
  std::string path;
};

constexpr std::size_t unusable_files_kept = 32;
std::mutex unusable_lock;
std::deque<UnusableFile> unusable_files;

bool same_file(const UnusableFile& file, const struct stat& st) {
  return file.device == st.st_dev && file.inode == st.st_ino && file.size == st.st_size &&
         file.changed.tv_sec == st.st_mtim.tv_sec && file.changed.tv_nsec == st.st_mtim.tv_nsec;
}

void say(const std::string& line) {
  // One write, so that lines of two threads do not interleave.
  (void)write_all(STDERR_FILENO, line.data(), line.size());
}

// Before the rename that replaces `name`: a file that was found unusable is linked (or,
// where the file system has no links, renamed) to "<name>.unreadable", over an older copy,
// so that a write of only what the shell holds loses none of the person's entries.
// 0, or the error number that stops the write.
int keep_unusable_aside(int folder, const std::string& name) {
  std::string path;
  {
    std::lock_guard guard(unusable_lock);
    if (unusable_files.empty()) return 0;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode)) return 0;
    auto found = std::find_if(unusable_files.begin(), unusable_files.end(),
                              [&](const UnusableFile& file) { return file.regular && same_file(file, st); });
    if (found == unusable_files.end()) return 0;
    path = found->path;
  }
  const std::string aside = name + std::string(unreadable_suffix);
  if (::unlinkat(folder, aside.c_str(), 0) < 0 && errno != ENOENT) return errno;
  if (::linkat(folder, name.c_str(), folder, aside.c_str(), 0) < 0 &&
      ::renameat(folder, name.c_str(), folder, aside.c_str()) < 0)
    return errno;
  {
    // Once: the file at the name is the shell's own from now on.
    std::lock_guard guard(unusable_lock);
    std::erase_if(unusable_files, [&](const UnusableFile& file) { return file.path == path; });
  }
  say("korvelin: " + path + " is kept as " + path + std::string(unreadable_suffix) +
      " before the shell writes it anew\n");
  return 0;
}

}  // namespace

void log_unusable_file(const fs::path& path, std::string_view why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::lock_guard guard(unusable_lock);
    // Said already: a reader that looks again says nothing new. By its name too, as links
    // of many names may lead to one file (/dev/zero, say).
    for (const auto& file : unusable_files)
      if (file.path == path.native() && same_file(file, st)) return;
    if (unusable_files.size() == unusable_files_kept) unusable_files.pop_front();
    unusable_files.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim, S_ISREG(st.st_mode), path.string()});
  }
  say("korvelin: " + path.string() + " is not used (" + std::string(why) + "); its defaults stand\n");
}

int make_folders(std::string_view folder) {
  if (folder.empty()) return 0;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  return ec ? ec.value() : 0;
}

namespace {

// ".kl-", 16 hexadecimal digits and ".tmp": 24 bytes whatever the target is called, so
// a target whose name is as long as a name may be (255 bytes) still has a temporary
// file. Creation is exclusive; a name already taken is drawn again.
std::string temp_name() {
  static std::atomic<std::uint64_t> sequence{0};
  std::uint64_t draw = 0;
  if (::getrandom(&draw, sizeof draw, GRND_NONBLOCK) != ssize_t(sizeof draw)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    draw = (std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec)) ^ (std::uint64_t(::getpid()) << 40) ^
           (sequence.fetch_add(1) * 0x9E3779B97F4A7C15u);
  }
  char name[32];
  std::snprintf(name, sizeof name, ".kl-%016llx.tmp", static_cast<unsigned long long>(draw));
  return name;
}

constexpr int max_name_attempts = 64;

std::mutex step_hook_lock;
ReplaceStepHook step_hook;

// Passes a step's result through, telling the test build's hook of the step when it was
// done. Each step's call sits inside this one, so a step left out is missing from the record.
int traced(const std::string& name, ReplaceStep step, int err) {
  if constexpr (build::test_build) {
    std::lock_guard guard(step_hook_lock);
    if (err == 0 && step_hook) step_hook(name, step);
  }
  return err;
}

// An unnamed file in the folder. Gives the descriptor, or minus the error number;
// -EOPNOTSUPP when the file system cannot make one (older kernels answer EISDIR or
// EINVAL), and the caller makes a named file instead.
int open_unnamed(int folder, mode_t bits) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
  if (fd >= 0) return fd;
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -EOPNOTSUPP;
  return -errno;
}

// Gives the unnamed file its temporary name, just before the rename: the name, or the
// error number. Linking through /proc needs no privilege (AT_EMPTY_PATH would).
std::variant<std::string, int> name_unnamed(int fd, int folder) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    std::string temp = temp_name();
    if (::linkat(AT_FDCWD, proc.c_str(), folder, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

Result<std::pair<int, std::string>> open_named(int folder, mode_t bits) {
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    std::string temp = temp_name();
    int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
    if (fd >= 0) return std::pair{fd, temp};
    if (errno != EEXIST) return io_fail(errno);
  }
  return io_fail(EEXIST);
}

Result<std::pair<int, std::string>> open_given(int folder, const std::string& temp, mode_t bits) {
  if (::unlinkat(folder, temp.c_str(), 0) < 0 && errno != ENOENT) return io_fail(errno);
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits);
  if (fd < 0) return io_fail(errno);
  return std::pair{fd, temp};
}

// What is at the target now, looked at without following a link: the bits it keeps,
// and the refusal of anything but a regular file when the caller asked for one. Looked
// at before anything is written, so a FIFO or a link is refused at once.
Result<std::optional<mode_t>> existing_target(int folder, const std::string& name, FileMode mode) {
  struct stat old {};
  if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return std::optional<mode_t>{};
    return io_fail(errno);
  }
  if (mode.regular_only && S_ISLNK(old.st_mode)) return io_fail(ELOOP);
  if (mode.regular_only && S_ISDIR(old.st_mode)) return io_fail(EISDIR);
  if (mode.regular_only && !S_ISREG(old.st_mode)) return fail(std::string(not_regular_text));
  if (mode.keep_existing && S_ISREG(old.st_mode)) return std::optional<mode_t>(old.st_mode & 0777);
  return std::optional<mode_t>{};
}

// Returns none when an unnamed file cannot be made or named here (a file system
// without O_TMPFILE, no /proc): the caller then writes again through a named file.
// `given`: the temporary file's own name, else one drawn at random.
std::optional<Status> write_and_replace(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                        FileMode mode, bool unnamed, const std::string& given = {}) {
  auto kept = existing_target(folder, name, mode);
  if (!kept) return Status(fail(kept.error()));
  std::string temp;
  Fd fd;
  if (unnamed) {
    int opened = open_unnamed(folder, mode.bits);
    if (opened == -EOPNOTSUPP) return std::nullopt;
    if (opened < 0) return Status(io_fail(-opened));
    fd = Fd(opened);
  } else {
    auto named = given.empty() ? open_named(folder, mode.bits) : open_given(folder, given, mode.bits);
    if (!named) return Status(fail(named.error()));
    fd = Fd(named->first);
    temp = std::move(named->second);
  }
  auto give_up = [&](int err) -> Status {
    if (fd.valid()) fd.close();
    if (!temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
    return io_fail(err);
  };

  // Replacing a file's content should not widen or narrow who may read it.
  const std::optional<mode_t> bits = *kept ? *kept : mode.less_umask ? std::nullopt : std::optional(mode.bits);
  if (bits && ::fchmod(fd.get(), *bits) < 0) return give_up(errno);
  if (int err = traced(name, ReplaceStep::write, write_all(fd.get(), bytes.data(), bytes.size()))) return give_up(err);
  if (int err = traced(name, ReplaceStep::sync, sync_fd(fd.get()))) return give_up(err);
  if (temp.empty()) {
    auto named = name_unnamed(fd.get(), folder);
    if (auto* err = std::get_if<int>(&named)) {
      if (*err == ENAMETOOLONG || *err == ENOSPC || *err == EDQUOT || *err == EROFS) return give_up(*err);
      return std::nullopt;
    }
    temp = std::move(std::get<std::string>(named));
  }
  if (int err = fd.close()) return give_up(err);
  if (int err = keep_unusable_aside(folder, name)) return give_up(err);
  const int renamed = ::renameat(folder, temp.c_str(), folder, name.c_str()) < 0 ? errno : 0;
  if (int err = traced(name, ReplaceStep::rename, renamed)) return give_up(err);
  // The rename is only as lasting as the folder entry it changed. Some file systems
  // cannot sync a folder at all; the target is already replaced, so this is not a failure.
  (void)traced(name, ReplaceStep::sync_folder, sync_fd(folder));
  return ok_status();
}

// The folder a replacement writes in, made when missing, and the target's name in it.
Result<std::pair<Fd, std::string>> folder_for(const std::string& path) {
  if (has_nul(path)) return io_fail(EINVAL);
  auto parent = parent_of(path);
  if (!parent) return fail("no folder");
  if (int err = make_folders(*parent)) return io_fail(err);
  auto name = name_of(path);
  if (!name) return fail("no file name");
  std::string folder(parent->empty() ? "." : *parent);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return io_fail(errno);
  return std::pair{std::move(fd), std::string(*name)};
}

bool plain_name(std::string_view name) {
  return !name.empty() && !has_nul(name) && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

int open_part_beneath(int at, const std::string& part) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, at, part.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return int(fd);
  // Kernels before 5.6: one part that is neither a dot name nor a link stays beneath.
  return ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

void set_replace_step_hook(ReplaceStepHook hook) {
  std::lock_guard guard(step_hook_lock);
  step_hook = std::move(hook);
}

Result<Fd> open_folder_beneath(int root, std::string_view relative, bool make) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return fail(system_error_text(errno));
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t slash = std::min(relative.find('/', start), relative.size());
    std::string part(relative.substr(start, slash - start));
    start = slash + 1;
    if (!plain_name(part)) return fail(system_error_text(EINVAL));
    int fd = open_part_beneath(at.get(), part);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), part.c_str(), 0777) < 0 && errno != EEXIST) return fail(system_error_text(errno));
      fd = open_part_beneath(at.get(), part);
    }
    if (fd < 0) return fail(system_error_text(errno));
    at = Fd(fd);
  }
  return at;
}

Status write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes, FileMode mode,
                             TempFile temp) {
  auto folder = folder_for(path);
  if (!folder) return fail(folder.error());
  return write_file_atomically_in(folder->first.get(), folder->second, bytes, mode, temp);
}

Status write_file_atomically_in(int folder, const std::string& name, std::span<const std::uint8_t> bytes, FileMode mode,
                                TempFile temp) {
  if (!plain_name(name)) return fail("no file name");
  if (temp == TempFile::unnamed_if_possible)
    if (auto done = write_and_replace(folder, name, bytes, mode, true)) return std::move(*done);
  return *write_and_replace(folder, name, bytes, mode, false);
}

Status write_file_atomically_through(const std::string& path, std::string_view temp_name, std::string_view text,
                                     FileMode mode) {
  if (!plain_name(temp_name)) return fail("no temporary file name");
  auto folder = folder_for(path);
  if (!folder) return fail(folder.error());
  return *write_and_replace(folder->first.get(), folder->second,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode, false,
                            std::string(temp_name));
}

Status write_file_atomically(const std::string& path, std::string_view text, FileMode mode, TempFile temp) {
  return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode,
                               temp);
}

}  // namespace kl
