/*
 * Checks the pairing cryptography against values made elsewhere: published HKDF and HMAC vectors,
 * numbers printed by python-spake2 and a recorded exchange. A password goes into Spake2::start on
 * each side, the two messages cross, and finish turns the other side's message into a shared key.
 * From that key spake_confirm makes the confirmation values, and derive_pairing_values and
 * joiner_frame_keys make the keys for frames, resuming and tickets. FixedRandom makes a replay
 * repeatable; the other exchanges draw on system_random.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <memory>

#include "live/crypto/kdf.hpp"
#include "live/crypto/labels.hpp"
#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/live_test_util.hpp"

namespace kl::live {
namespace {

using test::FixedRandom;
using test::hx;
using test::RecordedExchange;
using test::to_hex;

// Extract and the full derivation are checked separately, so a failure shows which half is wrong.
// The third row has an empty salt and empty info.
TEST(Hkdf, Rfc5869Vectors) {
  struct Row {
    const char *ikm, *salt, *info, *prk, *okm;
  } rows[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    // The expected output also sets the length to ask for: 42, 82 and 42 bytes. All are longer
    // than one 32-byte HMAC block, so expanding has to chain two or three blocks and cut the last.
    // Mind the order: the functions take the salt first, the rows list the input key first.
    auto okm = hx(row.okm);
    EXPECT_EQ(to_hex(hkdf_extract(hx(row.salt), hx(row.ikm))), row.prk);
    EXPECT_EQ(to_hex(hkdf_sha256(hx(row.salt), hx(row.ikm), hx(row.info), okm.size())), row.okm);
  }
}

TEST(Hmac, Rfc4231Vectors) {
  struct Row {
    Bytes key, data;
    const char* mac;  // test case 5 gives only the first 128 bits
  } rows[] = {
      {Bytes(20, 0x0b), to_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hx("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& row : rows) {
    // Cutting the result to the length of the expected text lets the truncated case, 32 hex
    // digits, share the loop. The 131-byte keys exceed SHA-256's 64-byte block, so HMAC must hash
    // them first.
    std::string want = row.mac;
    EXPECT_EQ(to_hex(hmac_sha256(row.key, {row.data})).substr(0, want.size()), want);
  }
  // The parts are MACed as one message.
  EXPECT_EQ(hmac_sha256(to_bytes("Jefe"), {as_bytes("what do ya "), as_bytes("want for nothing?")}),
            hmac_sha256(to_bytes("Jefe"), {as_bytes("what do ya want for nothing?")}));
}

// The secret is the input key, the protocol label the salt and the purpose label the info. The
// same input gives the same key again, while another purpose label gives an unrelated one, so a
// resume key never doubles as a ticket key.
TEST(DeriveLiveKey, IsHkdfWithTheProtocolLabelAsSalt) {
  auto material = to_bytes("shared secret");
  auto key = derive_live_key(material, labels::resume);
  EXPECT_EQ(Bytes(key.begin(), key.end()),
            hkdf_sha256(as_bytes(labels::protocol), material, as_bytes(labels::resume), 32));
  EXPECT_EQ(key, derive_live_key(material, labels::resume));
  EXPECT_NE(key, derive_live_key(material, labels::ticket));
}

// python-spake2 derives M and N from the seeds "M" and "N": HKDF-SHA256 (empty salt, info
// "SPAKE2 arbitrary element", 48 bytes) read big-endian mod p as a y coordinate, the first y at or
// after it that lies on the curve (with the even x), times 8. Derived again here from scratch.
Key32 arbitrary_element(std::string_view seed) {
  // 48 bytes are 384 bits, far more than the 255-bit prime, so reducing them leaves next to no
  // bias.
  auto wide = hkdf_sha256({}, as_bytes(seed), as_bytes("SPAKE2 arbitrary element"), 48);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_bin2bn(wide.data(), int(wide.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free);
  // Builds p = 2^255 - 19: a new BIGNUM is zero, setting bit 255 makes it 2^255, then 19 comes
  // off.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  // The identity has y = 1 and x = 0, and the encoding is little-endian, so its first byte is 1
  // and the rest are zero.
  const Key32 identity{1};
  // The step adds 1 and reduces again, and both "continue" lines below rely on it to reach the
  // next candidate. About half of all y values lie on the curve, so the limit only guards against
  // an endless loop.
  for (int tries = 0; tries < 1000; ++tries, BN_add_word(y.get(), 1), BN_mod(y.get(), y.get(), p.get(), ctx.get())) {
    // y is below p, so the top bit of the last byte stays clear; that bit is the sign of x, and
    // clear means the even x.
    Key32 point{};
    BN_bn2lebinpad(y.get(), point.data(), int(point.size()));
    // Three doublings multiply by 8, the cofactor, which moves the point into the subgroup of
    // prime order.
    Key32 twice, four, eight;
    // Adding fails for an encoding that is not on the curve.
    if (crypto_core_ed25519_add(twice.data(), point.data(), point.data()) != 0) continue;
    crypto_core_ed25519_add(four.data(), twice.data(), twice.data());
    crypto_core_ed25519_add(eight.data(), four.data(), four.data());
    // A point of small order becomes the identity when multiplied by 8 and cannot serve as a
    // generator, so the search goes on.
    if (eight == identity) continue;
    return eight;
  }
  return {};
}

TEST(Spake2, ElementsMAndNAreTheSeedDerivedPoints) {
  EXPECT_EQ(spake2_m(), arbitrary_element("M"));
  EXPECT_EQ(spake2_n(), arbitrary_element("N"));
  // libsodium's check also demands the prime-order subgroup, which the multiplication by 8 is
  // there to ensure.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2_m().data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2_n().data()), 1);
}

TEST(Spake2, PasswordScalarsMatchPythonSpake2) {
  // Values printed by python-spake2's Ed25519 group (password_to_scalar, scalar_to_bytes).
  struct Row {
    const char *password, *scalar;
  } rows[] = {
      {"", "8f9a0740eed9b9410a9624867bf3927f2bb0ace55dd20d8a55482865826f0d0d"},
      {"password", "471f691348701b3d85d0fc2dedf052657e6aae0f87e0c6749b5e0835ba956138"},
      {"7Q2XK", "6887bd4d918ff9281b27f183ac6340ce6a7aca49c5da67579120cd30ee1d2809"},
  };
  // The scalars are little-endian and reduced modulo the group order, just above 2^252; that is
  // why the last bytes, 0d, 07 and 09, are so small. An empty password is accepted and has a
  // scalar too.
  for (const auto& row : rows) EXPECT_EQ(to_hex(spake2_password_scalar(as_bytes(row.password))), row.scalar);
}

TEST(Spake2, ReplaysTheRecordedExchangeWithPythonSpake2) {
  RecordedExchange r;
  EXPECT_EQ(joiner_identity("lan:7Q"), r.id_a);
  EXPECT_EQ(host_identity("lan:7Q"), r.id_b);

  // Each side has its own recorded entropy; with it the messages come out byte for byte as
  // recorded.
  FixedRandom random_a(r.entropy_a), random_b(r.entropy_b);
  // Both sides pass the joiner's identity first and the host's second; only the side differs.
  // Swapping them on one side would change the transcript and so the key.
  auto a = Spake2::start(SpakeSide::a, r.password, r.id_a, r.id_b, random_a);
  auto b = Spake2::start(SpakeSide::b, r.password, r.id_a, r.id_b, random_b);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(to_hex(a->message()), r.message_a);
  EXPECT_EQ(to_hex(b->message()), r.message_b);

  // The messages cross over: each side finishes with what the other sent.
  auto key_a = a->finish(hx(r.message_b));
  auto key_b = b->finish(hx(r.message_a));
  ASSERT_TRUE(key_a.ok()) << key_a.error();
  ASSERT_TRUE(key_b.ok()) << key_b.error();
  EXPECT_EQ(to_hex(*key_a), r.key);
  EXPECT_EQ(to_hex(*key_b), r.key);

  auto ma = hx(r.message_a), mb = hx(r.message_b);
  // The joiner's message comes first whichever side is being confirmed, so both ends compute the
  // same two values.
  EXPECT_EQ(to_hex(spake_confirm(*key_b, PairingSide::joiner, ma, mb)), r.confirm_joiner);
  EXPECT_EQ(to_hex(spake_confirm(*key_b, PairingSide::host, ma, mb)), r.confirm_host);

  // These are the keys as the host holds them: it receives on the joiner-to-host key and sends on
  // the other.
  auto v = derive_pairing_values(*key_b);
  EXPECT_EQ(to_hex(v.keys.receiving.key), r.frames_j2h);
  EXPECT_EQ(to_hex(v.keys.sending.key), r.frames_h2j);
  EXPECT_EQ(to_hex(v.keys.resume_key), r.resume);
  EXPECT_EQ(v.aud, r.aud);
  EXPECT_EQ(to_hex(v.ticket), r.ticket);
  EXPECT_EQ(v.keys.sending.direction, 'H');
  EXPECT_EQ(v.keys.receiving.direction, 'J');
  EXPECT_EQ(v.keys.peer_generation_limit, 0);

  // The joiner's set mirrors the host's, sending on the key the host receives with. The letter
  // names the sender, so the joiner sends under 'J'.
  auto joiner = joiner_frame_keys(*key_a);
  EXPECT_EQ(joiner.sending.key, v.keys.receiving.key);
  EXPECT_EQ(joiner.receiving.key, v.keys.sending.key);
  EXPECT_EQ(joiner.sending.direction, 'J');
}

// What each side's finish returned, errors included, so that a caller can tell a refusal from a
// differing key.
struct Pair {
  Result<Key32> joiner_key, host_key;
};

// Runs one exchange with fresh randomness. Each side gets its own password and context, and both
// of its identities come from that context, so a caller can make the sides disagree on one thing
// at a time.
Pair exchange(std::string_view joiner_password, std::string_view host_password,
              std::string_view joiner_context = "lan:AB", std::string_view host_context = "lan:AB") {
  auto a = Spake2::start(SpakeSide::a, as_bytes(joiner_password), joiner_identity(joiner_context),
                         host_identity(joiner_context), system_random());
  auto b = Spake2::start(SpakeSide::b, as_bytes(host_password), joiner_identity(host_context),
                         host_identity(host_context), system_random());
  return {a->finish(b->message()), b->finish(a->message())};
}

TEST(Spake2, BothSidesAgreeOnlyOnTheSamePasswordAndIdentities) {
  auto same = exchange("7Q2XK", "7Q2XK");
  ASSERT_TRUE(same.joiner_key.ok() && same.host_key.ok());
  EXPECT_EQ(*same.joiner_key, *same.host_key);

  // A wrong password or context is no error here: both sides finish, with different keys. The
  // difference shows only when the confirmation values are compared.
  for (auto p : {exchange("7Q2XK", "7Q2XL"), exchange("7Q2XK", "7Q2XK", "lan:AB", "lan:AC")}) {
    ASSERT_TRUE(p.joiner_key.ok() && p.host_key.ok());
    EXPECT_NE(*p.joiner_key, *p.host_key);
  }
}

// A message is 33 bytes: a letter for the sender's side, then the 32-byte element. The rows break
// the length, the letter or the element, one at a time.
TEST(Spake2, RefusesMessagesThatAreNotAnElementOfTheOtherSide) {
  auto host = Spake2::start(SpakeSide::b, as_bytes("7Q2XK"), Bytes{}, Bytes{}, system_random());
  auto joiner = Spake2::start(SpakeSide::a, as_bytes("7Q2XK"), Bytes{}, Bytes{}, system_random());
  ASSERT_TRUE(host.ok() && joiner.ok());
  auto good = Bytes(joiner->message().begin(), joiner->message().end());
  // Puts a side letter before a bare element. Callers pass begin() + 1 to strip the old letter
  // first, which lets the reflected row carry the host's own element under a correct 'A', so that
  // the letter check alone cannot refuse it.
  auto with_side = [](char side, Bytes element) {
    element.insert(element.begin(), std::uint8_t(side));
    return element;
  };
  // The "not canonical" bytes are p itself in little-endian, a second spelling of y = 0, which has
  // to be refused although the number reduces to a valid one.
  struct Row {
    const char* what;
    Bytes message;
  } rows[] = {
      {"empty", {}},
      {"32 bytes", Bytes(good.begin() + 1, good.end())},
      {"34 bytes", test::cat({good, Bytes{0}})},
      {"side B to the host", with_side('B', Bytes(good.begin() + 1, good.end()))},
      {"side S", with_side('S', Bytes(good.begin() + 1, good.end()))},
      {"the host's own element reflected", with_side('A', Bytes(host->message().begin() + 1, host->message().end()))},
      {"identity point", with_side('A', hx("0100000000000000000000000000000000000000000000000000000000000000"))},
      {"all zero", with_side('A', Bytes(32, 0))},
      // A point of order 8 and an encoding with no point on the curve.
      {"small order", with_side('A', hx("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"))},
      {"not on the curve", with_side('A', hx("0200000000000000000000000000000000000000000000000000000000000000"))},
      {"not canonical", with_side('A', hx("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(host->finish(row.message).ok());
  }
  // The refused messages have not used up the host's state: the joiner's real message still
  // finishes.
  EXPECT_TRUE(host->finish(good).ok());
}

// 64 KiB is more than some system sources give per call (getentropy stops at 256 bytes), so
// filling it may take several. Asking for nothing is a success, not an error.
TEST(Random, SystemSourceFillsLargeAndEmptyRequests) {
  auto a = random_bytes(system_random(), 64 * 1024);
  auto b = random_bytes(system_random(), 64 * 1024);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(system_random(), 0).ok());
}

TEST(Spake2, StopsWhenTheRandomSourceFails) {
  // Ten bytes are too few for a scalar, so start must return the source's error and not go on with
  // what it got.
  FixedRandom empty(Bytes(10, 1));
  auto s = Spake2::start(SpakeSide::a, as_bytes("pw"), Bytes{}, Bytes{}, empty);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "os randomness");
}

// The confirmation values are python's (written from docs/live-protocol.md), not rebuilt here
// from the calls the code makes.
TEST(Pairing, ConfirmationValuesDifferBySideAndTranscript) {
  RecordedExchange r;
  Key32 shared{};
  auto key = hx(r.key);
  // hx returns a Bytes of variable length, while the functions below take the fixed-size Key32.
  std::copy(key.begin(), key.end(), shared.begin());
  auto ma = hx(r.message_a), mb = hx(r.message_b);
  auto joiner = spake_confirm(shared, PairingSide::joiner, ma, mb);
  EXPECT_EQ(to_hex(joiner), r.confirm_joiner);
  EXPECT_EQ(to_hex(spake_confirm(shared, PairingSide::host, ma, mb)), r.confirm_host);
  // With the two messages swapped the value changes, so a confirmation is bound to who sent which
  // message.
  EXPECT_NE(joiner, spake_confirm(shared, PairingSide::joiner, mb, ma));
  auto v = derive_pairing_values(shared);
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(v.aud.size(), 43u);
  EXPECT_EQ(v.aud.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace kl::live
