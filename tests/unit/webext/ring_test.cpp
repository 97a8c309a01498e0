// A call ring's wake-up word (a writer wakes the other side only when that side said it
// sleeps, and only the first of those who look takes the word) and what a read takes off it.
#include "webext/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kl::wire {
namespace {

TEST(RingWake, OnlyASleepingSideIsWokenAndOnlyOnce) {
  struct Case {
    std::uint32_t flag;
    bool woken;
    std::uint32_t after;
  };
  // Anything but 1 (what the other side may have written there) wakes nobody and stays.
  for (const Case& c : {Case{1, true, 0}, Case{0, false, 0}, Case{2, false, 2}}) {
    std::uint32_t flag = c.flag;
    EXPECT_EQ(take_asleep(flag), c.woken) << c.flag;
    EXPECT_EQ(flag, c.after) << c.flag;
    EXPECT_FALSE(take_asleep(flag)) << c.flag;
  }
}

// What a turn of reading took off the ring counts pads too, so a writer of nothing but pads
// spends a reader's budget like any other.
TEST(RingDrain, CountsWhatItReadPadsIncluded) {
  std::vector<std::uint8_t> data(64);
  std::uint64_t head = 0, tail = 0;
  Ring ring{data.data(), 64, &head, &tail};
  std::vector<std::uint8_t> scratch;
  const std::uint64_t word = 7;
  auto push = [&] { return ring.push(1, {{&word, sizeof word}, {&word, sizeof word}, {&word, sizeof word}}); };
  ASSERT_TRUE(push());  // 24 bytes at 0
  ASSERT_TRUE(push());  // 24 bytes at 24
  int seen = 0;
  auto take = [&](std::uint32_t, const std::vector<std::uint8_t>&) { return ++seen, true; };
  std::uint64_t read = 99;
  EXPECT_EQ(ring.drain(take, scratch, 24, &read), Ring::Read::more);
  EXPECT_EQ(read, 24u);
  EXPECT_EQ(ring.drain(take, scratch, ~std::uint64_t(0), &read), Ring::Read::done);
  EXPECT_EQ(read, 24u);
  ASSERT_TRUE(push());  // 16 bytes of pad at 48, then 24 at 0
  EXPECT_EQ(ring.drain(take, scratch, ~std::uint64_t(0), &read), Ring::Read::done);
  EXPECT_EQ(read, 40u);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(ring.drain(take, scratch, ~std::uint64_t(0), &read), Ring::Read::done);
  EXPECT_EQ(read, 0u);
}

// A small ring of 64 bytes with guard bytes behind it, which no write may reach.
struct SmallRing {
  static constexpr std::uint32_t capacity = 64;
  static constexpr std::uint8_t guard = 0xab;
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(capacity + 16, guard);
  std::uint64_t head = 0, tail = 0;
  Ring ring{data.data(), capacity, &head, &tail};
  std::vector<std::uint8_t> scratch;

  // An entry of `size` bytes whose words after its size and kind are all `word`.
  bool push(std::uint32_t size, std::uint64_t word) {
    std::vector<std::uint64_t> words(size / 8, word);
    return ring.push(1, {{words.data(), size}});
  }
  // Writes an entry's first words where the reader looks next, as the other side could.
  void mark(std::uint32_t size, std::uint32_t kind) {
    const std::uint32_t at = std::uint32_t(head % capacity);
    std::memcpy(data.data() + at, &size, 4);
    std::memcpy(data.data() + at + 4, &kind, 4);
  }
  bool guard_intact() const {
    return std::all_of(data.begin() + capacity, data.end(), [](std::uint8_t b) { return b == guard; });
  }
};

// What the reader finds in shared memory may be anything: an entry whose size or place
// makes no sense stops the read before anything of it is taken, and nothing is freed.
TEST(RingDrain, RefusesEntriesOutOfTheirBounds) {
  struct Case {
    const char* why;
    std::uint64_t head, tail;
    std::uint32_t size;
    Ring::Read read;
  };
  const Case cases[] = {
      {"a size of 0", 0, 16, 0, Ring::Read::malformed},
      {"a size under 8", 0, 16, 4, Ring::Read::malformed},
      {"a size not a multiple of 8", 0, 16, 12, Ring::Read::malformed},
      {"past the ring's end, within the tail", 48, 80, 24, Ring::Read::malformed},
      {"past the tail", 0, 16, 24, Ring::Read::malformed},
      {"to the ring's end and the tail exactly", 48, 64, 16, Ring::Read::done},
      {"the head ahead of the tail", 16, 8, 8, Ring::Read::malformed},
      {"the tail more than a ring ahead", 0, 72, 8, Ring::Read::malformed},
      {"the tail a ring ahead exactly", 0, 64, 64, Ring::Read::done},
      {"the head not a multiple of 8", 4, 20, 16, Ring::Read::malformed},
      {"the tail not a multiple of 8", 0, 20, 16, Ring::Read::malformed},
  };
  for (const Case& c : cases) {
    SmallRing r;
    r.head = c.head;
    r.tail = c.tail;
    r.mark(c.size, 1);
    int seen = 0;
    auto take = [&](std::uint32_t, const std::vector<std::uint8_t>&) { return ++seen, true; };
    EXPECT_EQ(r.ring.drain(take, r.scratch), c.read) << c.why;
    const bool read = c.read == Ring::Read::done;
    EXPECT_EQ(seen, read ? 1 : 0) << c.why;
    EXPECT_EQ(r.head, read ? c.tail : c.head) << c.why;
  }
}

// An entry that does not fit before the ring's end leaves a pad there and starts again at
// the front: the room it needs is the pad's and its own, or it would write over entries
// the reader has not read yet.
TEST(RingPush, AtTheWrapLeavesUnreadEntriesAlone) {
  SmallRing r;
  ASSERT_TRUE(r.push(24, 1));  // 0..24
  ASSERT_TRUE(r.push(24, 2));  // 24..48, unread
  std::vector<std::uint64_t> seen;
  auto take = [&](std::uint32_t, const std::vector<std::uint8_t>& entry) {
    for (std::size_t at = 8; at < entry.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, entry.data() + at, 8);
      EXPECT_EQ(word, seen.size() + 1) << "entry " << seen.size() + 1 << " at byte " << at;
    }
    seen.push_back(entry.size());
    return true;
  };
  ASSERT_EQ(r.ring.drain(take, r.scratch, 24), Ring::Read::more);
  // 40 bytes free: a pad of 16 and 32 bytes do not fit, a pad of 16 and 24 do.
  EXPECT_FALSE(r.push(32, 3)) << "one word past the room";
  ASSERT_TRUE(r.push(24, 3)) << "the room exactly";
  EXPECT_FALSE(r.push(8, 4)) << "full";
  EXPECT_EQ(r.ring.drain(take, r.scratch), Ring::Read::done);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{24, 24, 24}));
  EXPECT_TRUE(r.guard_intact());
}

// Either index may have been written by the other side. One that is not a multiple of 8
// is refused: taken as it is, the writer would put a pad mark across the ring's end.
TEST(RingPush, RefusesIndicesThatAreNotAMultipleOf8) {
  struct Case {
    const char* why;
    std::uint64_t head, tail;
    bool pushed;
  };
  const Case cases[] = {
      {"the tail 4 bytes before the end", 56, 60, false}, {"the head not a multiple of 8", 4, 8, false},
      {"the tail 8 bytes before the end", 56, 56, true},  {"the head ahead of the tail", 16, 8, false},
      {"the tail more than a ring ahead", 0, 72, false},
  };
  for (const Case& c : cases) {
    SmallRing r;
    r.head = c.head;
    r.tail = c.tail;
    EXPECT_EQ(r.push(24, 9), c.pushed) << c.why;
    EXPECT_TRUE(r.guard_intact()) << c.why;
    if (!c.pushed) {
      EXPECT_EQ(r.tail, c.tail) << c.why;
    }
  }
}

}  // namespace
}  // namespace kl::wire
