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
#include <unistd.h>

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
    for (; at != used_.end() && at->range.offset - from < want; ++at)
      from = at->range.offset + rounded(at->range.length);
    if (at == used_.end() && size_ - from < want) return std::nullopt;
    const PoolRange r{from, length};
    used_.insert(at, Used{r, false});
    touched_ = std::max(touched_, from + want);
    ++takes_;
    return r;
  }

  // The writer named a range it filled in an entry for the other side: from now on only
  // that side gives it back. False for a range not taken, or handed already.
  bool hand(PoolRange r) {
    Used* u = find(r);
    if (!u || u->handed) return false;
    u->handed = true;
    return true;
  }

  // The other side gives back a range handed to it, exactly as it was. False for anything
  // else: a range never handed out, one given back already, one the other side made up, or
  // one taken whose entry was not written yet (given back then, the range would be reused
  // and the entry, once written, would name the later bytes).
  bool give_back(PoolRange r) { return drop(r, true); }
  // The writer takes back a range it took and did not hand over after all.
  bool take_back(PoolRange r) { return drop(r, false); }

  // Forgets every range handed over: the other side will give none back (it went, or what
  // it says is read no more). Ranges the writer still fills stay until it takes them back.
  void forget_handed() {
    std::erase_if(used_, [](const Used& u) { return u.handed; });
  }

  bool idle() const { return used_.empty(); }
  // The ranges taken and not back yet.
  std::vector<PoolRange> in_use() const {
    std::vector<PoolRange> out;
    out.reserve(used_.size());
    for (const Used& u : used_) out.push_back(u.range);
    return out;
  }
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

  struct Used {
    PoolRange range;
    bool handed;  // named to the other side, which gives it back
  };

  Used* find(PoolRange r) {
    auto at = std::lower_bound(used_.begin(), used_.end(), r.offset,
                               [](const Used& u, std::uint64_t offset) { return u.range.offset < offset; });
    return at != used_.end() && at->range == r ? &*at : nullptr;
  }

  bool drop(PoolRange r, bool handed) {
    Used* u = find(r);
    if (!u || u->handed != handed) return false;
    used_.erase(used_.begin() + (u - used_.data()));
    return true;
  }

  std::uint64_t size_;
  std::vector<Used> used_;     // sorted by offset, never overlapping
  std::uint64_t touched_ = 0;  // past this nothing was written since the last trim
  std::uint64_t takes_ = 0;
};

// Gives the pages of `length` bytes at `at` (a page boundary) back to the kernel; reading
// them later gives zeros and writing them takes fresh pages. Either side may, since the
// area is a shared memfd.
inline void trim_pool(std::uint8_t* at, std::uint64_t length) {
  if (length) (void)::madvise(at, length, MADV_REMOVE);
}

// Gives back every page of the pool of `size` bytes at `pool` (a page boundary) but those
// that hold some of `keep`: ranges still read or written, which may lie anywhere in the pool
// (the other side may have named them) but not past it.
inline void trim_pool_around(std::uint8_t* pool, std::uint64_t size, std::vector<PoolRange> keep) {
  const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
  auto trim_between = [&](std::uint64_t from, std::uint64_t to) {
    from = (from + page - 1) / page * page;
    to = to / page * page;
    if (from < to) trim_pool(pool + from, to - from);
  };
  std::sort(keep.begin(), keep.end(), [](const PoolRange& a, const PoolRange& b) { return a.offset < b.offset; });
  std::uint64_t from = 0;
  for (const PoolRange& r : keep) {
    if (r.offset > size || r.length > size - r.offset) continue;
    trim_between(from, r.offset);
    from = std::max(from, r.offset + r.length);
  }
  trim_between(from, size);
}

}  // namespace kl::wire
