// The bound on bytes in flight: per owner, in all, and a piece past a bound only alone.
#include <gtest/gtest.h>

#include "base/byte_budget.hpp"

namespace kl {
namespace {

// 100 bytes for one owner, 150 for all together.
constexpr ByteBudget::Limits limits{100, 150};

TEST(ByteBudget, BoundsEachOwnerAndAll) {
  auto budget = ByteBudget::make(limits);
  auto a = budget->take("a", 60);
  ASSERT_TRUE(a);
  // 60 + 41 = 101. A refused take counts nothing, as the sum of 150 below shows.
  EXPECT_FALSE(budget->take("a", 41)) << "past the owner's bound";
  auto b = budget->take("b", 50);
  ASSERT_TRUE(b);
  // b would hold 91 of its 100, but the sum would be 60 + 50 + 41 = 151.
  EXPECT_FALSE(budget->take("b", 41)) << "within b's bound, past the bound in all";
  auto c = budget->take("c", 40);
  EXPECT_TRUE(c) << "exactly the bound in all";
  EXPECT_TRUE(budget->take("d", 0)) << "nothing always fits";
  EXPECT_EQ(budget->in_flight(), 150u);
  // Dropping a share gives its bytes back.
  a.reset();
  EXPECT_EQ(budget->in_flight(), 90u);
  EXPECT_EQ(budget->in_flight("a"), 0u);
  EXPECT_TRUE(budget->take("b", 50)) << "b's bound, with room in all again";
}

TEST(ByteBudget, APiecePastABoundFitsOnlyAlone) {
  auto budget = ByteBudget::make(limits);
  auto big = budget->take("a", 1000);
  ASSERT_TRUE(big) << "alone under both bounds";
  EXPECT_FALSE(budget->take("a", 1));
  EXPECT_FALSE(budget->take("b", 1)) << "alone in all too";
  EXPECT_TRUE(big->grow(1000)) << "the piece may grow while it is alone";
  big.reset();
  auto small = budget->take("b", 1);
  ASSERT_TRUE(small);
  // a holds nothing itself, but b's single byte is enough to refuse a piece past the bounds.
  EXPECT_FALSE(budget->take("a", 1000)) << "not alone in all";
}

TEST(ByteBudget, AShareGrowsWithinTheBoundsOrAlone) {
  auto budget = ByteBudget::make(limits);
  auto a = budget->take("a", 60);
  auto other = budget->take("a", 30);
  ASSERT_TRUE(a && other);
  // 60 + 30 + 11 = 101, while growing by 10 lands on exactly 100.
  EXPECT_FALSE(a->grow(11)) << "past the owner's bound with another piece of the owner";
  EXPECT_TRUE(a->grow(10));
  other.reset();
  EXPECT_TRUE(a->grow(1)) << "its own bytes alone: a call's answer after its body";
  auto b = budget->take("b", 10);
  ASSERT_TRUE(b);
  // b would reach 80, but the sum would be 71 + 10 + 70 = 151. The refused growth leaves both
  // counts as they were.
  EXPECT_FALSE(b->grow(70)) << "within b's bound, past the bound in all";
  EXPECT_EQ(a->bytes(), 71u);
  EXPECT_EQ(budget->in_flight(), 81u);
}

}  // namespace
}  // namespace kl
