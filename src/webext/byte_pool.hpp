#pragma once
// Ranges of a shared byte area that one side of the call ring hands out for large bodies
// (page to shell) or answers (shell to page): the writer takes a range, fills it and names
// it in an entry; once the reader has copied it out the range comes back and is reused, so
// a large call costs neither a new memfd nor the page faults of fresh shared memory.
//
// First fit over the ranges in use, kept sorted by offset in a table of at most
// `max_ranges`: a few large bodies at once, never a queue. Plain on purpose (no GLib, no
// shell code), like ring.hpp; one thread at a time uses it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kl::wire {

struct PoolRange {
  std::uint64_t offset;
  std::uint64_t length;
  bool operator==(const PoolRange&) const = default;
};

class BytePool {
 public:
  // Ranges start on this, so that what goes back to the kernel is whole pages.
  static constexpr std::uint64_t granule = 64 * 1024;
  static constexpr std::size_t max_ranges = 64;
  // Less than this written is not worth a system call to give back.
  static constexpr std::uint64_t worth_trimming = 1 << 20;

  // `size`: the area's; a tail short of a granule is not used.
  explicit BytePool(std::uint64_t size = 0) : size_(size - size % granule) { used_.reserve(max_ranges); }

  // A range of `length` bytes, or none when no gap is large enough or the table is full:
  // the caller takes its other road, it never waits here.
  std::optional<PoolRange> take(std::uint64_t length) {
    if (length == 0 || length > size_ || used_.size() >= max_ranges) return std::nullopt;
    const std::uint64_t want = rounded(length);
    std::uint64_t from = 0;
    auto at = used_.begin();
    for (; at != used_.end() && at->offset - from < want; ++at) from = at->offset + rounded(at->length);
    if (at == used_.end() && size_ - from < want) return std::nullopt;
    const PoolRange r{from, length};
    used_.insert(at, r);
    touched_ = std::max(touched_, from + want);
    ++takes_;
    return r;
  }

  // Gives back a range `take` handed out, exactly as it was. False for anything else: a
  // range never handed out, one given back already, or one the other side made up.
  bool give_back(PoolRange r) {
    auto at = std::lower_bound(used_.begin(), used_.end(), r.offset,
                               [](const PoolRange& u, std::uint64_t offset) { return u.offset < offset; });
    if (at == used_.end() || !(*at == r)) return false;
    used_.erase(at);
    return true;
  }

  bool idle() const { return used_.empty(); }
  std::uint64_t size() const { return size_; }
  // A mark for `trimmable`: how many ranges were ever taken.
  std::uint64_t takes() const { return takes_; }

  // The bytes from the area's start to give back to the kernel now: the pool is idle, took
  // nothing since `mark` and had enough written to be worth it. 0 otherwise. Reuse keeps
  // its pages: only a pool left alone pays for them again.
  std::uint64_t trimmable(std::uint64_t mark) {
    if (!idle() || takes_ != mark || touched_ < worth_trimming) return 0;
    return std::exchange(touched_, 0);
  }

 private:
  static std::uint64_t rounded(std::uint64_t length) { return (length + granule - 1) / granule * granule; }

  std::uint64_t size_;
  std::vector<PoolRange> used_;  // sorted by offset, never overlapping
  std::uint64_t touched_ = 0;    // past this nothing was written since the last trim
  std::uint64_t takes_ = 0;
};

// Gives the pages of `length` bytes at `at` (a page boundary) back to the kernel; reading
// them later gives zeros and writing them takes fresh pages. Either side may, since the
// area is a shared memfd.
inline void trim_pool(std::uint8_t* at, std::uint64_t length) {
  if (length) (void)::madvise(at, length, MADV_REMOVE);
}

}  // namespace kl::wire
