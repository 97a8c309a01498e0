// The wake-up word of a call ring: a writer wakes the other side only when that side said it
// sleeps, and only the first of those who look takes the word.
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

}  // namespace
}  // namespace kl::wire
