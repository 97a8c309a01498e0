// A call ring's wake-up word (a writer wakes the other side only when that side said it
// sleeps, and only the first of those who look takes the word) and what a read takes off it.
#include "webext/ring.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kl::wire
