// The ranges of a call ring's pool of bytes: what one side hands out for large bodies and
// answers and takes back from the other, which may be a compromised web process.
#include "webext/byte_pool.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/fd_io.hpp"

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
  ASSERT_TRUE(pool.hand(*b));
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
  ASSERT_TRUE(pool.take_back({0, 1}));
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
  ASSERT_TRUE(pool.hand(taken));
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
  ASSERT_TRUE(pool.hand(*r));
  ASSERT_TRUE(pool.give_back(*r));
  EXPECT_EQ(pool.trimmable(mark - 1), 0u) << "taken from since the mark";
  EXPECT_EQ(pool.trimmable(mark), large);
  EXPECT_EQ(pool.trimmable(mark), 0u) << "given back already";

  auto small = pool.take(large - G);
  ASSERT_TRUE(pool.take_back(*small));
  EXPECT_EQ(pool.trimmable(pool.takes()), 0u) << "less than is worth a system call";
}

// The other side gives a range back once it could read the entry that names it, never
// before: a range given back while still being filled would be taken again, and the entry
// written later would name the later bytes. The writer takes back what it did not hand.
TEST(BytePool, ARangeComesBackFromTheOtherSideOnlyOnceHanded) {
  BytePool pool(8 * G);
  const PoolRange r = *pool.take(G);
  EXPECT_FALSE(pool.give_back(r)) << "its entry not written yet";
  EXPECT_EQ(pool.take(G)->offset, G) << "and it was not taken again";
  EXPECT_FALSE(pool.hand({G + 1, G})) << "never taken";
  ASSERT_TRUE(pool.hand(r));
  EXPECT_FALSE(pool.hand(r)) << "handed already";
  EXPECT_FALSE(pool.take_back(r)) << "the other side's now";
  EXPECT_TRUE(pool.give_back(r));
  EXPECT_FALSE(pool.give_back(r)) << "a second time";

  const PoolRange kept = *pool.take(G);
  EXPECT_TRUE(pool.take_back(kept));
  EXPECT_FALSE(pool.take_back(kept)) << "a second time";
}

// A side that went, or is no longer listened to, gives nothing back: its ranges are
// forgotten, while those still being filled stay until the writer is done with them.
TEST(BytePool, ForgetsWhatWasHandedAndKeepsWhatIsFilled) {
  BytePool pool(8 * G);
  const PoolRange handed = *pool.take(G), filled = *pool.take(2 * G);
  ASSERT_TRUE(pool.hand(handed));
  pool.forget_handed();
  EXPECT_EQ(pool.in_use(), std::vector<PoolRange>{filled});
  EXPECT_FALSE(pool.give_back(handed));
  EXPECT_EQ(pool.take(G)->offset, 0u) << "the forgotten range is free again";
  EXPECT_TRUE(pool.take_back(filled));
}

// Giving a pool's pages back around the ranges still in use: a page holding any byte of
// one keeps its bytes, every other reads zeros again, those after the last range too. Ranges
// the other side named past the pool keep nothing.
TEST(BytePool, TrimsAroundTheRangesInUse) {
  const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t pages = 10;
  const std::uint64_t size = pages * page;
  struct Row {
    const char* why;
    std::vector<PoolRange> keep;
    std::array<bool, pages> kept;
  } rows[] = {
      {"the last range runs to the pool's end",
       {{3 * page + 100, 10},                      // inside page 3
        {5 * page - 1, page + 2},                  // the last byte of 4, all of 5, the first of 6
        {9 * page, page},                          // the last page, to the pool's end
        {2 * page, ~std::uint64_t(0) - 2 * page},  // longer than the pool: keeps nothing
        {size + page, 1}},                         // past the pool
       {false, false, false, true, true, true, true, false, false, true}},
      {"free room after the last range",
       {{page + 1, 1},         // inside page 1
        {4 * page, page + 1},  // all of 4, the first byte of 5
        {size + page, 1}},     // past the pool: keeps nothing, whatever lies before it
       {false, true, false, false, true, true, false, false, false, false}},
      {"nothing in use", {}, {}},
  };
  for (const auto& r : rows) {
    Fd area(::memfd_create("kl-pool-test", MFD_CLOEXEC));
    ASSERT_TRUE(area.valid());
    ASSERT_EQ(::ftruncate(area.get(), off_t(size)), 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, area.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* pool = static_cast<std::uint8_t*>(mapped);
    std::memset(pool, 1, size);
    trim_pool_around(pool, size, r.keep);
    for (std::uint64_t i = 0; i < pages; ++i)
      EXPECT_EQ(pool[i * page + page / 2], r.kept[i] ? 1 : 0) << r.why << ": page " << i;
    ::munmap(mapped, size);
  }
}

}  // namespace
}  // namespace kl::wire
