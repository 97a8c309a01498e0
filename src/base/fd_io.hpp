#pragma once
// The one loop that writes a whole buffer to a descriptor, and the one that reads a known
// length back, with an owner that closes the descriptor. The web-process extension shares
// this header but links no layer, so everything here is inline and needs only the C
// library.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace kl {

// 0, or the error number of the write that failed (EIO for a write that took nothing).
inline int write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= std::size_t(n);
  }
  return 0;
}

// Reads `size` bytes from the start of the file; false when it holds fewer.
inline bool read_all_at(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  off_t at = 0;
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    size -= std::size_t(n);
  }
  return true;
}

// 0, or the error number of the sync.
inline int sync_fd(int fd) {
  while (::fsync(fd) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

// Closes on every path out.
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
  // Hands the descriptor to another owner.
  int release() { return std::exchange(fd_, -1); }
  // Closing can report a delayed write error, so a final close is checked: 0, or the
  // error number.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r < 0 ? errno : 0;
  }

 private:
  int fd_;
};

}  // namespace kl
