#pragma once
// The call ring between the shell and the web-process extension of one page: one shared
// memory area with two rings of bytes, calls from the page and answers from the shell,
// and an eventfd for each side to be woken on. A side is woken only when it said it is
// going to sleep, so calls that come while the shell is still reading share one wake-up.
//
// Shared by both sides and plain on purpose (no GLib, no shell code). The shell makes the
// area and seals its size, so the page can never make a mapping of it fault; it trusts
// nothing the page writes there: every index and length is checked, and an entry is copied
// out before it is looked at, since the page may change it while it is read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kl::wire {

inline constexpr std::uint32_t ring_magic = 0x6b6c7232;  // "klr2"

// Message names: the page asks for its ring once; the shell answers with the area and the
// two eventfds (page's wake-up first, shell's second) or with none (the message path stays).
// The page gives back a range of the answers' pool with a release entry, or with the
// message `kl.ring-release` ("(tt)": offset, length) when the call ring is full.
inline constexpr const char* ring_message = "kl.ring";
// Shell to page: an answer to a ring call that did not fit the ring. Parameters "(tusay)":
// the call's token, then as an answer; a large raw answer is the first descriptor.
inline constexpr const char* ring_answer_message = "kl.ring-answer";
inline constexpr const char* ring_answer_signature = "(tusay)";
inline constexpr const char* ring_release_message = "kl.ring-release";
inline constexpr const char* ring_release_signature = "(tt)";
// The answer to calls the shell never read because it stopped reading the ring first.
inline constexpr const char* ring_closed_error = "error: the channel to the shell closed before the call was read";

struct RingHeader {
  std::uint32_t magic;
  std::uint32_t capacity;                  // of each ring, bytes
  alignas(64) std::uint64_t call_tail;     // written by the page
  alignas(64) std::uint64_t call_head;     // written by the shell
  alignas(64) std::uint64_t answer_tail;   // written by the shell
  alignas(64) std::uint64_t answer_head;   // written by the page
  alignas(64) std::uint32_t shell_asleep;  // 1: write the shell's eventfd after a call
  alignas(64) std::uint32_t page_asleep;   // 1: write the page's eventfd after an answer
  alignas(64) std::uint32_t closed;        // the shell reads no more calls here
  alignas(64) std::uint64_t pool_size;     // of each pool of bytes (see below)
};

// The area: the header, the ring of calls, the ring of answers, then two pools of bytes of
// `pool_size` each, for large bodies (filled by the page) and large answers (by the shell).
// The pools are sparse: only what was written holds memory.
inline constexpr std::size_t ring_header_size = 4096;
inline constexpr std::uint32_t ring_capacity = 1u << 20;
inline constexpr std::size_t ring_rings_size = ring_header_size + 2 * std::size_t(ring_capacity);
inline constexpr std::uint64_t ring_pool_limit = std::uint64_t(1) << 30;
inline constexpr std::uint64_t ring_area_size(std::uint64_t pool_size) { return ring_rings_size + 2 * pool_size; }
inline std::uint8_t* call_pool(void* base) { return static_cast<std::uint8_t*>(base) + ring_rings_size; }
inline std::uint8_t* answer_pool(void* base, std::uint64_t pool_size) { return call_pool(base) + pool_size; }
// Entries above this go the message path: a few large ones must not fill the ring.
inline constexpr std::uint32_t ring_entry_limit = ring_capacity / 4;

// Every entry starts with its size (a multiple of 8, itself included) and its kind.
inline constexpr std::uint32_t ring_pad = 0xffffffff;  // skip to the ring's start

// A call: kind json or bytes_inline, then the token the answer names, then the lengths of
// the name, the JSON text, the headers' text and the raw body, which follow in that order.
struct RingCall {
  std::uint32_t size;
  std::uint32_t kind;
  std::uint64_t token;
  std::uint32_t name_length;
  std::uint32_t json_length;
  std::uint32_t headers_length;
  std::uint32_t body_length;
};

// Where a large body or answer lies in its pool: the body of a call and the bytes of an
// answer of kind bytes_pooled. A release entry (kind release) is its size and kind, then this.
struct PooledBytes {
  std::uint64_t offset;
  std::uint64_t length;
};
struct RingRelease {
  std::uint32_t size;
  std::uint32_t kind;
  PooledBytes range;
};

// An answer: kind json, bytes_inline, bytes_pooled or error, the call's token, the length of
// what follows.
struct RingAnswer {
  std::uint32_t size;
  std::uint32_t kind;
  std::uint64_t token;
  std::uint32_t length;
  std::uint32_t reserved;
};

inline std::uint64_t load(const std::uint64_t& v) {
  return std::atomic_ref<const std::uint64_t>(v).load(std::memory_order_seq_cst);
}
inline void store(std::uint64_t& v, std::uint64_t x) {
  std::atomic_ref<std::uint64_t>(v).store(x, std::memory_order_seq_cst);
}
inline std::uint32_t load32(const std::uint32_t& v) {
  return std::atomic_ref<const std::uint32_t>(v).load(std::memory_order_seq_cst);
}
inline void store32(std::uint32_t& v, std::uint32_t x) {
  std::atomic_ref<std::uint32_t>(v).store(x, std::memory_order_seq_cst);
}
// True when the other side was asleep: the caller wakes it. Once woken it stays awake
// until it has read all, so further entries meanwhile cost no wake-up. The flag is read
// before it is taken: while the other side is awake (most entries of a busy page), no
// write bounces its cache line between the two.
inline bool take_asleep(std::uint32_t& flag) {
  std::atomic_ref<std::uint32_t> f(flag);
  return f.load(std::memory_order_seq_cst) == 1 && f.exchange(0, std::memory_order_seq_cst) == 1;
}

inline constexpr std::uint32_t ring_align(std::uint64_t n) { return std::uint32_t((n + 7) & ~std::uint64_t(7)); }

// One ring of bytes: `data` of `capacity` bytes (a power of two), the reader's `head` and
// the writer's `tail` counting bytes ever read and written.
struct Ring {
  std::uint8_t* data;
  std::uint32_t capacity;
  std::uint64_t* head;
  std::uint64_t* tail;

  // Writes an entry of `size` bytes (its first 8 the size and kind, filled here) from
  // `parts`; false when it does not fit now, or when the other side's index makes no sense.
  // One writer at a time.
  struct Part {
    const void* data;
    std::size_t size;
  };
  bool push(std::uint32_t kind, std::initializer_list<Part> parts) {
    std::uint64_t total = 0;
    for (const Part& p : parts) total += p.size;
    if (total < 8 || total > ring_entry_limit) return false;
    const std::uint32_t size = ring_align(total);
    const std::uint64_t t = load(*tail), h = load(*head);
    if (!indices_make_sense(h, t)) return false;
    const std::uint32_t at = std::uint32_t(t & (capacity - 1));
    const std::uint32_t pad = capacity - at < size ? capacity - at : 0;
    if (capacity - (t - h) < std::uint64_t(pad) + size) return false;
    if (pad) {
      const std::uint32_t mark[2] = {pad, ring_pad};
      std::memcpy(data + at, mark, sizeof mark);
    }
    std::uint8_t* to = data + (pad ? 0 : at);
    std::size_t offset = 0;
    for (const Part& p : parts) {
      if (p.size) std::memcpy(to + offset, p.data, p.size);
      offset += p.size;
    }
    std::memcpy(to, &size, 4);
    std::memcpy(to + 4, &kind, 4);
    store(*tail, t + pad + size);
    return true;
  }

  bool empty() const { return load(*head) == load(*tail); }

  // Both indices sit in shared memory, so either may have been written by the other side.
  // They move by whole entries: one that is not a multiple of 8 would put an entry's first
  // word (a pad mark too) across the ring's end.
  bool indices_make_sense(std::uint64_t h, std::uint64_t t) const {
    return h <= t && t - h <= capacity && h % 8 == 0 && t % 8 == 0;
  }

  enum class Read { done, more, malformed };

  // Hands each entry but pads, copied out, to `take(kind, bytes)`, and frees its room,
  // until the ring is empty (`done`) or `budget` bytes were read (`more`). Stops at the
  // first entry whose size or place makes no sense, or that `take` refuses: `malformed`.
  // `read`, when given, gets the bytes read, pads too.
  template <class Take>
  Read drain(Take take, std::vector<std::uint8_t>& scratch, std::uint64_t budget = ~std::uint64_t(0),
             std::uint64_t* read = nullptr) {
    std::uint64_t h = load(*head);
    const std::uint64_t from = h;
    if (read) *read = 0;
    const std::uint64_t t = load(*tail);
    if (!indices_make_sense(h, t)) return Read::malformed;
    const std::uint64_t end = t - h > budget ? h + budget : t;
    while (h < end) {
      const std::uint32_t at = std::uint32_t(h & (capacity - 1));
      std::uint32_t mark[2];
      std::memcpy(mark, data + at, sizeof mark);
      const std::uint32_t size = mark[0], kind = mark[1];
      if (size < 8 || size % 8 != 0 || size > capacity - at || size > t - h) return Read::malformed;
      if (kind != ring_pad) {
        scratch.assign(data + at, data + at + size);
        // The copy's size is the one checked, whatever the writer changed since.
        std::memcpy(scratch.data(), &size, 4);
        if (!take(kind, scratch)) return Read::malformed;
      }
      h += size;
      store(*head, h);
      if (read) *read = h - from;
    }
    return h == t ? Read::done : Read::more;
  }
};

// The two rings of an area mapped at `base`.
inline RingHeader* ring_header(void* base) { return static_cast<RingHeader*>(base); }
inline Ring call_ring(void* base) {
  auto* h = ring_header(base);
  return {static_cast<std::uint8_t*>(base) + ring_header_size, ring_capacity, &h->call_head, &h->call_tail};
}
inline Ring answer_ring(void* base) {
  auto* h = ring_header(base);
  return {static_cast<std::uint8_t*>(base) + ring_header_size + ring_capacity, ring_capacity, &h->answer_head,
          &h->answer_tail};
}

// The parts of a call entry copied out of the ring; false when its lengths do not add up.
struct CallView {
  RingCall head;
  const char* name;
  const char* json;
  const char* headers;
  const std::uint8_t* body;
};
inline bool read_call(const std::vector<std::uint8_t>& entry, CallView& out) {
  if (entry.size() < sizeof(RingCall)) return false;
  std::memcpy(&out.head, entry.data(), sizeof(RingCall));
  const RingCall& c = out.head;
  const std::uint64_t total =
      std::uint64_t(sizeof(RingCall)) + c.name_length + c.json_length + c.headers_length + c.body_length;
  if (total > entry.size()) return false;
  const char* p = reinterpret_cast<const char*>(entry.data()) + sizeof(RingCall);
  out.name = p;
  out.json = p + c.name_length;
  out.headers = out.json + c.json_length;
  out.body = reinterpret_cast<const std::uint8_t*>(out.headers + c.headers_length);
  return true;
}

}  // namespace kl::wire
