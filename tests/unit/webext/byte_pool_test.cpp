// The ranges of a call ring's pool of bytes: what one side hands out for large bodies and
// answers and takes back from the other, which may be a compromised web process.
#include "webext/byte_pool.hpp"

#include <gtest/gtest.h>

namespace kl::wire {
namespace {

constexpr std::uint64_t G = BytePool::granule;

TEST(BytePool, TakesWithinItsSize) {
  struct Case {
    const char* why;
    std::uint64_t size;
    std::uint64_t length;
    bool taken;
  };
  const Case cases[] = {
      {"nothing is no range", 8 * G, 0, false},
      {"one byte takes a granule", 8 * G, 1, true},
      {"the whole pool", 8 * G, 8 * G, true},
      {"one byte past the pool", 8 * G, 8 * G + 1, false},
      {"a tail short of a granule is not used", 8 * G + 100, 8 * G + 1, false},
      {"a pool smaller than a granule has no room", G - 1, 1, false},
  };
  for (const Case& c : cases) {
    BytePool pool(c.size);
    EXPECT_EQ(pool.take(c.length).has_value(), c.taken) << c.why;
  }
}

TEST(BytePool, FirstFitReusesWhatCameBack) {
  BytePool pool(4 * G);
  auto a = pool.take(G), b = pool.take(2 * G), c = pool.take(G);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(b->offset, G);
  EXPECT_EQ(c->offset, 3 * G);
  EXPECT_FALSE(pool.take(1)) << "full";
  ASSERT_TRUE(pool.give_back(*b));
  EXPECT_FALSE(pool.take(2 * G + 1)) << "the gap is two granules";
  auto d = pool.take(G + 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset, G) << "first fit: the first gap large enough";
  EXPECT_EQ(d->length, G + 1) << "the length is the one asked for";
}

TEST(BytePool, TheTableOfRangesIsBounded) {
  BytePool pool((BytePool::max_ranges + 1) * G);
  for (std::size_t i = 0; i < BytePool::max_ranges; ++i) ASSERT_TRUE(pool.take(1)) << i;
  EXPECT_FALSE(pool.take(1)) << "one past the table, with room left in the area";
  ASSERT_TRUE(pool.give_back({0, 1}));
  EXPECT_TRUE(pool.take(1));
}

TEST(BytePool, GivesBackOnlyWhatItHandedOutAndOnlyOnce) {
  BytePool pool(8 * G);
  const PoolRange taken = *pool.take(G + 5);
  struct Case {
    const char* why;
    PoolRange range;
  };
  const Case made_up[] = {
      {"another offset", {G, G + 5}},
      {"the rounded length", {0, 2 * G}},
      {"a shorter length", {0, G}},
      {"past the area", {~std::uint64_t(0) - 3, 4}},
  };
  for (const Case& c : made_up) EXPECT_FALSE(pool.give_back(c.range)) << c.why;
  EXPECT_TRUE(pool.give_back(taken));
  EXPECT_FALSE(pool.give_back(taken)) << "a second time";
  EXPECT_TRUE(pool.idle());
}

TEST(BytePool, TrimsOnlyWhenIdleUntouchedAndLarge) {
  BytePool pool(64 * G);
  const std::uint64_t large = BytePool::worth_trimming;
  auto r = pool.take(large);
  std::uint64_t mark = pool.takes();
  EXPECT_EQ(pool.trimmable(mark), 0u) << "a range is in use";
  ASSERT_TRUE(pool.give_back(*r));
  EXPECT_EQ(pool.trimmable(mark - 1), 0u) << "taken from since the mark";
  EXPECT_EQ(pool.trimmable(mark), large);
  EXPECT_EQ(pool.trimmable(mark), 0u) << "given back already";

  auto small = pool.take(large - G);
  ASSERT_TRUE(pool.give_back(*small));
  EXPECT_EQ(pool.trimmable(pool.takes()), 0u) << "less than is worth a system call";
}

}  // namespace
}  // namespace kl::wire
