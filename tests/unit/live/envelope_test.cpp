/*
 * Tests the codec that turns an envelope into MessagePack bytes and back, and the readers that
 * look values up in a body. Decoding is checked against hand-written frames, encoding against
 * hand-written bytes and by decoding the result again. The table of decode cases serves twice:
 * once for its expected results and once as seeds for frames that are cut short or altered. Other
 * tests cover who ends up with the storage behind a large body, how deep values may nest, and how
 * much thread stack the deepest body needs.
 */
#include "live/msg/envelope.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <bit>
#include <random>

#include "live/live_test_util.hpp"
#include "live/msg/value_tree.hpp"

namespace kl::live {
namespace {

using test::cat;
using test::hx;
using test::to_hex;

// The parameters follow the field order t, s, c, n, q, b, which is also the order of the
// positional form and of the integer keys 0 to 5. The defaults equal what decoding leaves for an
// absent field, so a row has to name only what its frame sets.
Envelope env(std::string t, std::string s = "", std::uint32_t c = 0, std::uint64_t n = 0, std::uint64_t q = 0,
             Value b = Value()) {
  return Envelope{std::move(t), std::move(s), c, n, q, std::move(b)};
}

// One row of the decode table. A row without an envelope must give a fault text, because the test
// reads the first character of `fault` without checking the pointer.
struct DecodeCase {
  const char* what;
  Bytes frame;
  // Either the envelope or the whole fault text; a fault of "" only has to begin "bad frame: ".
  std::optional<Envelope> envelope;
  const char* fault = nullptr;
};

// Every frame here is also a seed for the cut and altered frames further down, so a new row widens
// that test too. As an example, the "full array" row reads as 96, six elements: a4 and four bytes
// give "edit", a1 78 gives "x", 07 is c, cc c8 is n = 200, cd 012c is q = 300, and 81 a1 6b c3 is
// the body {k: true}.
std::vector<DecodeCase> decode_cases() {
  const auto ping = hx("a4 70696e67");
  // One key and value pair without a map header. Each row puts its own header in front, and that
  // header has to count this pair: 82 announces it and one more.
  const auto t_x = hx("a1 74 a1 78");
  return {
      {"an array holding only ping", cat({hx("91"), ping}), env("ping")},
      {"empty map", hx("80"), std::nullopt, "bad frame: missing field `t`"},
      {"empty array", hx("90"), std::nullopt, "bad frame: invalid length 0, expected struct Envelope with 6 elements"},
      {"array of seven", hx("97 a1 78 a0 00 00 00 c0 c0"), std::nullopt,
       "bad frame: array had incorrect length, expected 6"},
      {"full array", hx("96 a4 65646974 a1 78 07 cc c8 cd 012c 81 a1 6b c3"),
       env("edit", "x", 7, 200, 300, body_from_pairs({{"k", Value(true)}}))},
      {"key 0 and key n", cat({hx("82 00"), ping, hx("a1 6e 05")}), env("ping", "", 0, 5)},
      {"t under 0 and under t", cat({hx("82 00"), ping, hx("a1 74"), ping}), std::nullopt,
       "bad frame: duplicate field `t`"},
      {"s by name and by position", cat({hx("83"), t_x, hx("a1 73 a0 01 a0")}), std::nullopt,
       "bad frame: duplicate field `s`"},
      {"b twice, first nil", cat({hx("83"), t_x, hx("a1 62 c0 05 01")}), std::nullopt,
       "bad frame: duplicate field `b`"},
      {"unknown keys with nested values", cat({hx("84"), t_x, hx("a3 666f6f 92 91 01 90 09 80 a2 7474 81 01 02")}),
       env("x")},
      {"integer key 6 is unknown", cat({hx("82"), t_x, hx("06 c0")}), env("x")},
      {"binary key t", cat({hx("81 c4 01 74"), ping}), env("ping")},
      {"binary value of t", hx("81 a1 74 c4 04 70696e67"), env("ping")},
      {"key 0 in the 8-bit unsigned form", cat({hx("81 cc 00"), ping}), env("ping")},
      {"c = -1", cat({hx("82"), t_x, hx("a1 63 ff")}), std::nullopt, "bad frame: field `c` out of range"},
      {"c = 2^32", cat({hx("82"), t_x, hx("a1 63 cf 0000000100000000")}), std::nullopt,
       "bad frame: field `c` out of range"},
      {"c = 2^32 - 1", cat({hx("82"), t_x, hx("a1 63 ce ffffffff")}), env("x", "", 0xFFFFFFFF)},
      {"c = 7 in the signed 8-bit form", cat({hx("82"), t_x, hx("a1 63 d0 07")}), env("x", "", 7)},
      {"n = 2^64 - 1", cat({hx("82"), t_x, hx("a1 6e cf ffffffffffffffff")}), env("x", "", 0, 0xFFFFFFFFFFFFFFFF)},
      {"q negative in the 16-bit form", cat({hx("82"), t_x, hx("a1 71 d1 ff00")}), std::nullopt, ""},
      {"c as a float", cat({hx("82"), t_x, hx("a1 63 ca 3f800000")}), std::nullopt, ""},
      {"s = nil", cat({hx("82"), t_x, hx("a1 73 c0")}), std::nullopt, ""},
      {"t = nil", hx("81 a1 74 c0"), std::nullopt, ""},
      {"key true", cat({hx("82"), t_x, hx("c3 01")}), std::nullopt, ""},
      {"key 1.5", cat({hx("82"), t_x, hx("cb 3ff8000000000000 01")}), std::nullopt, ""},
      {"key nil", cat({hx("82"), t_x, hx("c0 01")}), std::nullopt, ""},
      {"key array", cat({hx("82"), t_x, hx("90 01")}), std::nullopt, ""},
      {"key 0 in the signed 8-bit form", cat({hx("81 d0 00"), ping}), std::nullopt, ""},
      {"key 5 in the signed 64-bit form", cat({hx("82"), t_x, hx("d3 0000000000000005 c0")}), std::nullopt, ""},
      {"one byte after the envelope", cat({hx("91"), ping, hx("00")}), std::nullopt, "bad frame: trailing bytes"},
      {"t with invalid UTF-8", hx("81 a1 74 a2 fffe"), std::nullopt, ""},
      {"t as binary with invalid UTF-8", hx("81 a1 74 c4 02 c328"), std::nullopt, ""},
      {"body text with invalid UTF-8 arrives as binary", cat({hx("82"), t_x, hx("a1 62 a2 fffe")}),
       env("x", "", 0, 0, 0, Value(hx("fffe")))},
      {"map with 16-bit header", cat({hx("de 0001"), t_x}), env("x")},
      {"array with 32-bit header", hx("dd 00000001 a1 78"), env("x")},
      {"explicit nil body", cat({hx("82"), t_x, hx("a1 62 c0")}), env("x")},
      {"a value cut short", hx("92 a4 7069"), std::nullopt, "bad frame: unexpected end of frame"},
      {"a text length past the frame", hx("81 a1 74 db ffffffff"), std::nullopt, "bad frame: unexpected end of frame"},
      {"an array count past the frame", cat({hx("82"), t_x, hx("a1 62 dd ffffffff")}), std::nullopt,
       "bad frame: unexpected end of frame"},
      {"a top-level array count past the frame", hx("dd ffffffff"), std::nullopt,
       "bad frame: array had incorrect length, expected 6"},
      {"a map count past the frame", cat({hx("82"), t_x, hx("a1 62 df ffffffff")}), std::nullopt,
       "bad frame: unexpected end of frame"},
      {"top-level integer", hx("05"), std::nullopt, ""},
      {"top-level binary", hx("c4 01 00"), std::nullopt, ""},
      {"top-level extension", hx("d4 01 00"), std::nullopt, ""},
      {"reserved byte in the body", cat({hx("82"), t_x, hx("a1 62 c1")}), std::nullopt, ""},
      {"empty frame", Bytes{}, std::nullopt, "bad frame: unexpected end of frame"},
  };
}

// Runs each row through the decoder that only reads its frame. The trace names the row, since the
// ASSERT lines end the whole test at the first row that decodes when it should fail, or the
// reverse.
TEST(EnvelopeDecode, EdgeCases) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.what);
    auto got = decode_envelope(c.frame);
    if (c.envelope) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.envelope);
    } else {
      ASSERT_FALSE(got.ok());
      if (*c.fault) {
        EXPECT_EQ(got.error(), c.fault);
      } else {
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix. The rest of the text is left open for these rows.
        EXPECT_EQ(got.error().rfind("bad frame: ", 0), 0u) << got.error();
      }
    }
  }
}

// A body that is most of the storage its frame lies in takes the storage over instead of a copy:
// its binaries stay where they were read and its wide numbers are rewritten where they lay, and
// it reads as the copy would. A body one byte short of the threshold, or one in storage more
// than twice its size, is copied and leaves the storage as it was, for the reader to reuse.
TEST(EnvelopeDecode, ALargeBodyTakesItsFramesStorageOver) {
  // Builds a body with a wide number of each sort, an extension, bytes that are not valid UTF-8
  // and a binary whose length sets the total size. Only the blob varies, so the size of everything
  // else is a constant that can be measured once.
  auto message = [](std::size_t blob) {
    auto m = new_message("edit");
    m.n = 9;
    m.b = body_from_pairs({{"u", Value::unsigned_int(0x1122334455667788)},
                           {"i", Value::signed_int(-0x1122334455667788)},
                           {"f", Value(2.5)},
                           {"e", Value(Extension{-3, Bytes(6, 4)})},
                           {"raw", Value(std::string_view("\xff\xfe"))},
                           {"blob", Value(Bytes(blob, 0x5a))}});
    return m;
  };
  // The stored size of the body with an empty blob. A blob of `stored - fixed` bytes then brings
  // the body to exactly `stored`, which the loop confirms on the decoded tree; without that the
  // rows would not sit right on the threshold.
  const std::size_t fixed = detail::tree_size(message(0).b).bytes;
  // Lengths of the filler before and after the envelope. They make the frame a slice inside larger
  // storage, so the decoder has to respect the offset and length it is given.
  constexpr std::size_t header = 11, tag = 16;
  struct Case {
    const char* what;
    std::size_t stored;    // the body's stored bytes
    std::size_t capacity;  // the storage's, 0 for just the frame
    bool taken;
  };
  // The second condition compares the body with the capacity, not with the bytes in use. With N
  // for `body_taken_from`, a body of N in a capacity of 2N is exactly half and is taken; in 2N + 1
  // it falls below half and is copied.
  const Case cases[] = {
      {"at the threshold", body_taken_from, 0, true},
      {"one short of it", body_taken_from - 1, 0, false},
      {"half the storage", body_taken_from, 2 * body_taken_from, true},
      {"less than half of it", body_taken_from, 2 * body_taken_from + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto encoded = encode_envelope(message(c.stored - fixed));
    RawBytes storage;
    // Reserved before anything is inserted, so that the capacity is the one the row asks for and
    // not one reached by growth. The outcome of the last two rows hangs on this number alone.
    storage.reserve(c.capacity ? c.capacity : header + encoded.size() + tag);
    storage.insert(storage.end(), header, 0xee);
    storage.insert(storage.end(), encoded.begin(), encoded.end());
    storage.insert(storage.end(), tag, 0xee);
    // The contents and the address are both kept: equal contents show that nothing was rewritten,
    // and an equal address shows that the buffer was not exchanged.
    const RawBytes before = storage;
    const auto* place = storage.data();
    auto got = decode_envelope(storage, header, encoded.size());
    ASSERT_TRUE(got.ok()) << got.error();
    // The reference is a decode of the separate `encoded` buffer rather than the message itself,
    // because text that is not valid UTF-8 arrives as binary and so need not equal what was put
    // in.
    EXPECT_EQ(*got, *decode_envelope(encoded));
    EXPECT_EQ(detail::tree_size(got->b).bytes, c.stored);
    const auto* blob = msg_get(got->b, "blob")->as_binary()->data();
    if (c.taken) {
      EXPECT_TRUE(storage.empty());
      // The blob's bytes lie inside the old buffer, so they were not copied. `place` serves only
      // as an address here, since the storage object has given the buffer up.
      EXPECT_TRUE(blob > place && blob < place + before.size());
    } else {
      EXPECT_EQ(storage, before);
      EXPECT_EQ(storage.data(), place);
    }
  }
  // A fault found after the body took the storage is the copy's fault all the same.
  auto encoded = encode_envelope(message(body_taken_from));
  // The extra zero byte lies behind a complete envelope, so it can be noticed only once the body
  // has been read. The expected text comes from decoding the same bytes without giving any storage
  // away.
  encoded.push_back(0);
  RawBytes storage(encoded.begin(), encoded.end());
  auto got = decode_envelope(storage, 0, storage.size());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), decode_envelope(encoded).error());
}

// The envelope is level 1; a container at level 1024 is refused, in the body, in a skipped
// value and in the positional form alike, and an extension counts as a container.
TEST(EnvelopeDecode, DepthLimit) {
  const auto t_x = hx("a1 74 a1 78");
  // A row's frame is its prefix, then `levels` nested arrays, then `inner` if there is one. The
  // key in the "skipped value" rows, 7a or "z", is no field of the envelope, so its value is
  // passed over and still has to be counted for depth.
  struct Row {
    const char* what;
    Bytes prefix;
    int levels;  // containers below the envelope
    Bytes inner;
    bool ok;
  } rows[] = {
      {"body 1022 levels down", cat({hx("82"), t_x, hx("a1 62")}), 1022, {}, true},
      {"body 1023 levels down", cat({hx("82"), t_x, hx("a1 62")}), 1023, {}, false},
      {"skipped value 1022 levels down", cat({hx("82"), t_x, hx("a1 7a")}), 1022, {}, true},
      {"skipped value 1023 levels down", cat({hx("82"), t_x, hx("a1 7a")}), 1023, {}, false},
      {"positional body 1022 levels down", hx("96 a1 78 a0 00 00 00"), 1022, {}, true},
      {"positional body 1023 levels down", hx("96 a1 78 a0 00 00 00"), 1023, {}, false},
      {"extension at level 1023", cat({hx("82"), t_x, hx("a1 62")}), 1021, hx("d4 01 00"), true},
      {"extension at level 1024", cat({hx("82"), t_x, hx("a1 62")}), 1022, hx("d4 01 00"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // 0x91 opens an array of one element, so a run of them nests one level for each byte. The
    // innermost must hold something: either it becomes 0x90, an empty array, or `inner` follows as
    // its element. With the envelope at level 1, 1022 arrays end at level 1023 and pass, while
    // 1023 reach 1024 and fail; 1021 arrays and an extension also end at 1023.
    Bytes nest(row.levels, 0x91);
    if (row.inner.empty()) {
      nest.back() = 0x90;
    } else {
      nest.insert(nest.end(), row.inner.begin(), row.inner.end());
    }
    auto got = decode_envelope(cat({row.prefix, nest}));
    if (row.ok) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "bad frame: depth limit exceeded");
    }
  }
}

// Decoding, writing, comparing, copying and freeing loop over an explicit stack of open
// containers, so the deepest body a frame may hold needs no more thread stack than a flat one:
// all of it runs on a thread with the codec's small stack, under the sanitizers too (a
// recursive decoder needs about 2 MiB there).
TEST(EnvelopeDecode, DeepestBodyOnASmallStack) {
  // 1022 arrays below the envelope is the most the limit allows, as the depth test shows. The
  // frame also has its keys in field order and no defaults, so encoding it again must give
  // identical bytes.
  Bytes nest(1022, 0x91);
  nest.back() = 0x90;
  const auto frame = cat({hx("82 a1 74 a1 78 a1 62"), nest});

  // Carries the input to the thread and the results back. The flags start as false, so a step that
  // is not reached counts as a failure when the main thread looks at them.
  struct Work {
    const Bytes& frame;
    bool decoded = false, same_bytes = false, same_copy = false;
    static void* run(void* self) {
      // The decoded envelopes and the copy are all locals of this function, so they are also
      // destroyed on the small stack. Moving them out to the caller would take the freeing out of
      // the test.
      auto& w = *static_cast<Work*>(self);
      auto e = decode_envelope(w.frame);
      w.decoded = e.ok();
      if (!e) return nullptr;
      auto bytes = encode_envelope(*e);
      w.same_bytes = bytes == w.frame;
      auto copy = Value(e->b.ref());
      w.same_copy = copy == e->b && decode_envelope(bytes).value() == *e;
      return nullptr;
    }
  } work{frame};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The call refuses a size below the platform's minimum. Without the check the thread would start
  // with the default stack, and the test would pass without showing anything.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, envelope_codec_stack), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &Work::run, &work), 0);
  // The flags are plain bools written by the other thread, and the frame is only borrowed by it.
  // The join has to come before the flags are read and before the locals go away.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(work.decoded);
  EXPECT_TRUE(work.same_bytes);
  EXPECT_TRUE(work.same_copy);
}

// Floats compare by their bits, so a NaN equals itself and a body holding one survives a round
// trip equal; two different NaNs, and 0 and -0, differ.
TEST(ValueEquality, FloatsCompareByBits) {
  // Built from bits because the sign and payload of a NaN matter here: the two doubles differ in
  // both. An ordinary comparison of doubles would call each of them unequal even to itself.
  const double nan = std::bit_cast<double>(std::uint64_t(0x7FF8000000000001));
  const double other_nan = std::bit_cast<double>(std::uint64_t(0xFFF8000000000002));
  const float nan32 = std::bit_cast<float>(std::uint32_t(0x7FC00001));
  EXPECT_EQ(Value(nan), Value(nan));
  EXPECT_EQ(Value(nan32), Value(nan32));
  EXPECT_FALSE(Value(nan) == Value(other_nan));
  EXPECT_FALSE(Value(0.0) == Value(-0.0));
  // The number is the same but the width is not. The two also have different encodings, ca and cb,
  // so treating them as equal would hide a change of form in a round trip.
  EXPECT_FALSE(Value(1.5f) == Value(1.5));

  auto m = new_message("edit");
  m.b = body_from_pairs({{"x", Value(nan)}, {"y", Value(ValueArray{Value(nan32), Value(other_nan)})}});
  auto back = decode_envelope(encode_envelope(m));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
}

// Unlike an envelope, a single value may be followed by other bytes, and its faults come without
// the "bad frame: " prefix. Here the map header takes 1 byte, the pair a: 1 takes 3 and the pair
// b: [true, nil] takes 5, so the value ends at 9 and the two ff bytes are left to the caller.
TEST(DecodeValue, ReadsOneValueAndTellsWhereItEnds) {
  auto got = decode_value(hx("82 a1 61 01 a1 62 92 c3 c0 ff ff"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->end, 9u);
  EXPECT_EQ(got->value, Value(ValueMap{{Value("a"), Value::unsigned_int(1)},
                                       {Value("b"), Value(ValueArray{Value(true), Value()})}}));

  // With no envelope around it the outermost array is itself level 1, so 1023 arrays fit here
  // where an envelope's body has room for 1022. Each insertion at the front adds one more level.
  Bytes deep(1023, 0x91);
  deep.back() = 0x90;
  EXPECT_TRUE(decode_value(deep).ok());
  deep.insert(deep.begin(), 0x91);
  auto too_deep = decode_value(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "depth limit exceeded");
  // A state record's reader takes that one level more, and refuses the next.
  EXPECT_TRUE(decode_value(deep, state_depth_limit).ok());
  deep.insert(deep.begin(), 0x91);
  EXPECT_EQ(decode_value(deep, state_depth_limit).error(), "depth limit exceeded");
  EXPECT_EQ(decode_value(hx("92 01")).error(), "unexpected end of frame");
}

// In the pong frame, 82 announces two pairs: t with "pong", and n with 0x11, which is 17. The
// fields s, c, q and b hold their defaults and are not written, so a bare ping is a map of one
// pair.
TEST(EnvelopeEncode, KnownBytes) {
  auto pong = new_message("pong");
  pong.n = 17;
  EXPECT_EQ(to_hex(encode_envelope(pong)), "82a174a4706f6e67a16e11");
  EXPECT_EQ(to_hex(encode_envelope(new_message("ping"))), "81a174a470696e67");

  // Each number needs a different width: c = 300 becomes cd 012c, n = 2^32 becomes cf with eight
  // bytes, q = 200 becomes cc c8, and -33 in the body becomes d0 df.
  LiveMessage full =
      env("edit", "x", 300, std::uint64_t(1) << 32, 200, body_from_pairs({{"k", Value::signed_int(-33)}}));
  EXPECT_EQ(to_hex(encode_envelope(full)),
            "86a174a465646974a173a178a163cd012ca16ecf0000000100000000a171ccc8a16281a16bd0df");

  // Keys go in field order whatever was received, and defaults are left out.
  auto decoded = decode_envelope(hx("85 a1 62 01 a1 71 00 a1 73 a0 a1 63 00 00 a4 65646974"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // Of the five pairs received, q, s and c hold defaults and drop out. The integer key 0 comes
  // back as the name t, and b moves behind it.
  EXPECT_EQ(to_hex(encode_envelope(*decoded)), "82a174a465646974a16201");
}

// The rows sit on both sides of each change of form. For example -32 still fits the single byte
// e0, while -33 needs d0 and the byte df, which is 256 - 33 = 223. A non-negative signed number
// takes the same form as an unsigned one, and the last row shows that map entries keep their given
// order instead of being sorted.
TEST(ValueWriter, SmallestForms) {
  struct Row {
    Value value;
    const char* bytes;  // the whole encoding, or its beginning for long values
  } rows[] = {
      {Value(), "c0"},
      {Value(false), "c2"},
      {Value(true), "c3"},
      {Value::unsigned_int(0), "00"},
      {Value::unsigned_int(127), "7f"},
      {Value::unsigned_int(128), "cc80"},
      {Value::unsigned_int(255), "ccff"},
      {Value::unsigned_int(256), "cd0100"},
      {Value::unsigned_int(65535), "cdffff"},
      {Value::unsigned_int(65536), "ce00010000"},
      {Value::unsigned_int(0xFFFFFFFF), "ceffffffff"},
      {Value::unsigned_int(std::uint64_t(1) << 32), "cf0000000100000000"},
      {Value::signed_int(5), "05"},
      {Value::signed_int(-1), "ff"},
      {Value::signed_int(-32), "e0"},
      {Value::signed_int(-33), "d0df"},
      {Value::signed_int(-128), "d080"},
      {Value::signed_int(-129), "d1ff7f"},
      {Value::signed_int(-32768), "d18000"},
      {Value::signed_int(-32769), "d2ffff7fff"},
      {Value::signed_int(INT32_MIN), "d280000000"},
      {Value::signed_int(std::int64_t(INT32_MIN) - 1), "d3ffffffff7fffffff"},
      {Value::signed_int(INT64_MIN), "d38000000000000000"},
      {Value(1.5f), "ca3fc00000"},
      {Value(1.5), "cb3ff8000000000000"},
      {Value(""), "a0"},
      {Value(std::string(31, 'a')), "bf61"},
      {Value(std::string(32, 'a')), "d92061"},
      {Value(std::string(255, 'a')), "d9ff61"},
      {Value(std::string(256, 'a')), "da010061"},
      {Value(std::string(65535, 'a')), "daffff61"},
      {Value(std::string(65536, 'a')), "db0001000061"},
      {Value(Bytes{}), "c400"},
      {Value(Bytes(255, 1)), "c4ff01"},
      {Value(Bytes(256, 1)), "c5010001"},
      {Value(Bytes(65536, 1)), "c60001000001"},
      {Value(ValueArray(15, Value())), "9fc0"},
      {Value(ValueArray(16, Value())), "dc0010c0"},
      {Value(ValueArray(65536, Value())), "dd00010000c0"},
      {Value(ValueMap(15, ValueEntry{})), "8fc0c0"},
      {Value(ValueMap(16, ValueEntry{})), "de0010c0c0"},
      {Value(Extension{5, Bytes(1, 9)}), "d40509"},
      {Value(Extension{5, Bytes(2, 9)}), "d5050909"},
      {Value(Extension{-1, Bytes(4, 9)}), "d6ff09"},
      {Value(Extension{5, Bytes(8, 9)}), "d70509"},
      {Value(Extension{5, Bytes(16, 9)}), "d80509"},
      {Value(Extension{5, Bytes{}}), "c70005"},
      {Value(Extension{5, Bytes(3, 9)}), "c7030509"},
      {Value(Extension{5, Bytes(17, 9)}), "c7110509"},
      {Value(Extension{5, Bytes(256, 9)}), "c801000509"},
      {Value(Extension{5, Bytes(65536, 9)}), "c9000100000509"},
      {body_from_pairs({{"z", Value::unsigned_int(1)}, {"a", Value::unsigned_int(2)}}), "82a17a01a16102"},
  };
  for (const auto& row : rows) {
    auto got = to_hex(encode_value(row.value));
    std::string want = row.bytes;
    // Only the beginning is compared, so long rows need not spell out their content. An encoding
    // shorter than `want` gives a shorter substring and fails as well.
    EXPECT_EQ(got.substr(0, want.size()), want);
    // What was written reads back as the same value (inside an envelope body).
    auto frame = cat({hx("82 a1 74 a1 78 a1 62"), encode_value(row.value)});
    // Since the decoder refuses both a cut value and trailing bytes, this also proves that the
    // length of the encoding is right, which the comparison of its beginning cannot do.
    auto back = decode_envelope(frame);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->b, row.value) << want;
  }
}

TEST(ValueReaders, ReadOnlyMatchingEntriesOfAMapBody) {
  // The binary key k stands before the text key k, so a lookup that compared bare bytes would
  // return "binary key". Of the two text keys the first one wins.
  auto body = Value(ValueMap{
      {Value(Bytes{'k'}), Value("binary key")},
      {Value("k"), Value("first")},
      {Value("k"), Value("second")},
      {Value("neg"), Value::signed_int(-1)},
      {Value("five"), Value("5")},
      {Value("big"), Value::unsigned_int(UINT64_MAX)},
      {Value("bin"), Value(Bytes{1, 2})},
      {Value("list"), Value(ValueArray{Value::unsigned_int(1), Value::unsigned_int(2)})},
  });
  EXPECT_EQ(msg_get_str(body, "k"), "first");
  // Nothing is converted: -1 does not wrap round to a large number, and the text "5" is not
  // parsed. Both look to the caller just like a missing entry.
  EXPECT_EQ(msg_get_u64(body, "neg"), std::nullopt);
  EXPECT_EQ(msg_get_u64(body, "five"), std::nullopt);
  EXPECT_EQ(msg_get_u64(body, "big"), UINT64_MAX);
  EXPECT_EQ(msg_get_str(body, "bin"), std::nullopt);
  EXPECT_TRUE(msg_get(body, "bin"));
  EXPECT_FALSE(msg_get(body, "missing"));
  EXPECT_EQ(msg_get_array(body, "list").size(), 2u);
  // An entry of another type and an absent entry both give an empty array, so a caller that must
  // tell them apart has to use `msg_get`.
  EXPECT_TRUE(msg_get_array(body, "k").empty());
  EXPECT_TRUE(msg_get_array(body, "missing").empty());
  // Not a map: nothing is found.
  auto list = Value(ValueArray{Value("k"), Value("first")});
  EXPECT_FALSE(msg_get(list, "k"));
  EXPECT_FALSE(msg_get(Value(), "k"));
}

// Any cut or change of valid frames gives an envelope or a "bad frame: " text, never a crash
// (the test build runs under AddressSanitizer), and what decodes survives a re-encoding.
TEST(EnvelopeDecode, TruncatedAndMutatedFramesNeverCrash) {
  std::vector<Bytes> seeds;
  for (const auto& c : decode_cases()) seeds.push_back(c.frame);
  auto full =
      env("edit", "x", 300, 1, 2,
          body_from_pairs(
              {{"ops", Value(ValueArray{Value(1.5), Value(Extension{3, Bytes(5, 7)}), Value(std::string(40, 'y'))})}}));
  seeds.push_back(encode_envelope(full));

  // The fixed seed makes the bit flips the same in every run, so a failure can be repeated.
  std::mt19937 rng(11);
  auto check = [](const Bytes& frame) {
    auto got = decode_envelope(frame);
    if (!got) {
      EXPECT_EQ(got.error().rfind("bad frame: ", 0), 0u) << got.error();
      return;
    }
    // The altered frame itself may use longer forms or another key order, so it cannot be compared
    // with the output. The first encoding is compared with the encoding of what it decodes to.
    auto again = decode_envelope(encode_envelope(*got));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(encode_envelope(*again), encode_envelope(*got));
  };
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut < seed.size(); ++cut) check(Bytes(seed.begin(), seed.begin() + cut));
    for (std::size_t at = 0; at < seed.size(); ++at) {
      // Mostly first bytes of other forms, so that the bytes behind them are read as something
      // else: 80, 90 and a0 are an empty map, array and text, c1 is reserved, and db, dd and df
      // take the next four bytes as a length or count.
      for (std::uint8_t b : {0x00, 0x7f, 0x80, 0x90, 0xa0, 0xc1, 0xcf, 0xd3, 0xdb, 0xdd, 0xdf, 0xff}) {
        auto m = seed;
        m[at] = b;
        check(m);
      }
      auto m = seed;
      // Flipping one bit always changes the byte, while a value from the list above may happen to
      // equal the one already there.
      m[at] ^= std::uint8_t(1u << (rng() % 8));
      check(m);
    }
  }
}

TEST(EnvelopeRoundTrip, RandomMessagesKeepEveryField) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    // Every seventh message has an empty t. It must still be written, although an empty s is left
    // out, because the decoder refuses an envelope without t.
    LiveMessage m = new_message(i % 7 == 0 ? "" : "k" + std::to_string(i));
    if (rng() % 2) m.s = std::string(rng() % 300, 's');
    if (rng() % 2) m.c = std::uint32_t(rng() >> (rng() % 32));
    // The shift of 0 to 63 bits spreads the magnitudes, so that short number forms occur as well;
    // unshifted 64-bit values would almost always need the widest one.
    if (rng() % 2) m.n = rng() >> (rng() % 64);
    if (rng() % 2) m.q = rng() >> (rng() % 64);
    if (rng() % 2) {
      // Half of the doubles get all exponent bits and the lowest fraction bit set, which makes
      // them NaNs whatever the other bits are. The final comparison can hold for them only because
      // floats compare by their bits.
      m.b = body_from_pairs({{"i", Value::signed_int(std::int64_t(rng()))},
                             {"f", Value(std::bit_cast<double>(rng() | (rng() % 2 ? 0x7FF0000000000001 : 0)))},
                             {"list", Value(ValueArray(rng() % 20, Value(Bytes(rng() % 40, 1))))}});
    }
    auto back = decode_envelope(encode_envelope(m));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace kl::live
