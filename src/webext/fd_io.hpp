#pragma once
// Whole-buffer writes and reads on a descriptor, shared by the shell and its extension.
#include <unistd.h>
#include <cerrno>
#include <cstddef>

namespace kl::wire {

inline bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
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

}  // namespace kl::wire
