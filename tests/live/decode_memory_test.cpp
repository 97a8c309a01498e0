// The memory a decode takes, counted at the allocator (counting_new.hpp), so the peak covers all
// the decoder allocates, temporaries included. It is a program of its own because the count
// replaces the global allocation functions.
#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "live/live_test_util.hpp"
#include "live/msg/envelope.hpp"

namespace kl::live {
namespace {

using test::cat;
using test::hx;

// The most bytes the decode of the frame had allocated at once, and whether it decoded.
struct Spent {
  std::size_t peak = 0;
  bool decoded = false;
};

Spent decode_counted(const Bytes& frame) {
  Spent spent;
  kl::test::allocations::start();
  {
    auto e = decode_envelope(frame);
    spent.decoded = e.ok();
  }
  spent.peak = kl::test::allocations::stop();
  return spent;
}

// An envelope {t: "x", b: [items...]} with the 32-bit array header.
Bytes body_array(std::uint32_t count, const Bytes& items) {
  Bytes head = hx("82 a1 74 a1 78 a1 62 dd");
  for (int shift = 24; shift >= 0; shift -= 8) head.push_back(std::uint8_t(count >> shift));
  return cat({head, items});
}

Bytes repeat(const Bytes& item, std::size_t times) {
  Bytes out;
  out.reserve(item.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), item.begin(), item.end());
  return out;
}

// What a decode takes whatever the frame's size (its first blocks and stacks); without room for
// it, the bound failed by 4 KB in a Release build, where the peaks land a little higher.
constexpr std::size_t fixed_cost = 16 * 1024;

// Every shape of body stays within 8 bytes per byte of the frame; a body of one-byte values
// (nils) is the worst. The old tree of 40-byte values took 40 times the frame.
TEST(DecodeMemory, AtMostEightTimesTheFrame) {
  constexpr std::size_t n = 1 << 20;
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"nils", body_array(n, Bytes(n, 0xC0))},
      {"small integers", body_array(n, Bytes(n, 0x05))},
      {"empty texts", body_array(n, Bytes(n, 0xA0))},
      {"one-letter texts", body_array(n, repeat(hx("a1 61"), n))},
      {"arrays of one nil", body_array(n, repeat(hx("91 c0"), n))},
      {"empty maps", body_array(n, Bytes(n, 0x80))},
      {"maps of one nil pair", body_array(n, repeat(hx("81 c0 c0"), n))},
      {"wide numbers and doubles", body_array(n, repeat(hx("cf ffffffffffffffff cb 3ff8000000000000"), n / 2))},
      {"one-byte extensions", body_array(n, repeat(hx("d4 01 00"), n))},
      {"the deepest nesting", cat({hx("82 a1 74 a1 78 a1 62"), Bytes(1021, 0x91), hx("90")})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto spent = decode_counted(row.frame);
    EXPECT_TRUE(spent.decoded);
    EXPECT_LE(spent.peak, 8 * row.frame.size() + fixed_cost)
        << double(spent.peak) / double(row.frame.size()) << " times";
  }
}

// Counts and lengths that promise more than the frame holds reserve nothing, however deep they
// are nested: the decoder reads the bytes through before it builds anything.
TEST(DecodeMemory, ForgedCountsReserveNothing) {
  constexpr std::size_t filler = 256 * 1024;
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"nested forged array counts",
       cat({hx("82 a1 74 a1 78 a1 62"), repeat(hx("dd 7fffffff"), 8), Bytes(filler, 0xC0)})},
      {"nested forged map counts",
       cat({hx("82 a1 74 a1 78 a1 62"), repeat(hx("df 7fffffff c0"), 8), Bytes(filler, 0xC0)})},
      {"a forged text length", cat({hx("82 a1 74 a1 78 a1 62 db 7fffffff"), Bytes(filler, 0x61)})},
      {"a forged top-level count", cat({hx("df 7fffffff a1 74 a1 78"), repeat(hx("06 c0"), filler / 2)})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto spent = decode_counted(row.frame);
    EXPECT_FALSE(spent.decoded);
    // The fault's text is all there is.
    EXPECT_LE(spent.peak, 1024u);
  }
}

}  // namespace
}  // namespace kl::live
