#include "live/net/sealing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <functional>
#include <random>

#include "live/crypto/pairing.hpp"
#include "live/live_test_util.hpp"

namespace kl::live {
namespace {

using test::hx;
using test::to_hex;

Key32 shared_key(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

// A freshly paired connection, from both ends.
struct Connection {
  FrameKeys host = derive_pairing_values(shared_key(7)).keys;
  FrameKeys joiner = joiner_frame_keys(shared_key(7));
};

Bytes joiner_frame(Connection& c, std::string_view text = "hello") {
  return seal_frame(c.joiner.sending, FrameKind::data, as_bytes(text)).value();
}

TEST(Sealing, FrameLayoutAndNonce) {
  Connection c;
  c.host.sending.generation = 2;
  c.host.sending.counter = 5;
  auto frame = seal_frame(c.host.sending, FrameKind::data, as_bytes("abc")).value();
  ASSERT_EQ(frame.size(), 11u + 3 + 16);
  EXPECT_EQ(to_hex(ByteView(frame).first(11)), "0100020000000000000005");
  EXPECT_EQ(c.host.sending.counter, 6u);

  // The ciphertext opens with the documented nonce and the header as associated data.
  auto nonce = hx("48 02 0000 0000000000000005");
  Bytes plain(3);
  ASSERT_EQ(
      crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, frame.data() + 11, 3, frame.data() + 14,
                                                         frame.data(), 11, nonce.data(), c.host.sending.key.data()),
      0);
  EXPECT_EQ(to_string(plain), "abc");

  auto first = joiner_frame(c);
  EXPECT_EQ(to_hex(ByteView(first).first(11)), "0100000000000000000000");
  auto opened = open_frame(c.host, first);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(to_string(opened.value()), "hello");
  EXPECT_EQ(c.host.receiving.counter, 1u);
}

// Sealing is RFC 8439's ChaCha20-Poly1305 with the documented nonce: a half whose direction,
// generation and counter spell the RFC's nonce (07 00 00 00 40..47) seals the RFC's plaintext
// under the RFC's key into the RFC's ciphertext. The associated data is our header, not the
// RFC's, so the tag is the one python3-cryptography computes for that header.
TEST(Sealing, IsTheIetfConstructionOfRfc8439) {
  KeyHalf half;
  auto key = hx("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::copy(key.begin(), key.end(), half.key.begin());
  half.direction = 0x07;
  half.generation = 0;
  half.counter = 0x4041424344454647;
  auto plaintext = as_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  auto frame = seal_frame(half, FrameKind::data, plaintext);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(
      to_hex(frame.value()),
      "0100004041424344454647"
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
      "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
      "6586cec64b6116"
      "9d8c229f78931ac8c89841ced1bc1bcd");
}

// A joiner frame with one byte set (an index from the end when negative) or bits flipped.
std::function<Bytes(Connection&)> with_byte(int at, std::uint8_t value, bool flip = false) {
  return [=](Connection& c) {
    auto f = joiner_frame(c);
    auto& b = f[at < 0 ? f.size() + at : std::size_t(at)];
    b = flip ? std::uint8_t(b ^ value) : value;
    return f;
  };
}

// Every failure leaves the host's keys exactly as they were.
TEST(Sealing, OpenFailures) {
  struct Row {
    const char* what;
    std::function<Bytes(Connection&)> make;
    LiveErrorKind kind;
  } rows[] = {
      {"26 bytes",
       [](Connection& c) {
         auto f = joiner_frame(c, "");
         f.pop_back();
         return f;
       },
       LiveErrorKind::bad_frame},
      {"version 2", with_byte(0, 2), LiveErrorKind::bad_frame},
      {"kind 2", with_byte(1, 2), LiveErrorKind::bad_frame},
      {"a key advance from the joiner",
       [](Connection& c) { return seal_frame(c.joiner.sending, FrameKind::key_advance, {}).value(); },
       LiveErrorKind::role},
      {"kind changed to 1", with_byte(1, 1), LiveErrorKind::role},
      {"counter 1 when 0 is expected",
       [](Connection& c) {
         joiner_frame(c);
         return joiner_frame(c);
       },
       LiveErrorKind::order},
      {"counter changed", with_byte(10, 9), LiveErrorKind::order},
      {"generation 1 before any advance",
       [](Connection& c) {
         (void)ratchet_key(c.joiner.sending);
         return joiner_frame(c);
       },
       LiveErrorKind::order},
      {"a ciphertext byte changed", with_byte(12, 1, true), LiveErrorKind::bad_frame},
      {"a tag byte changed", with_byte(-1, 0x80, true), LiveErrorKind::bad_frame},
      {"an empty frame's tag changed",
       [](Connection& c) {
         auto f = joiner_frame(c, "");
         f[11] ^= 1;
         return f;
       },
       LiveErrorKind::bad_frame},
      {"the generation byte raised within the limit",
       [](Connection& c) {
         c.host.peer_generation_limit = 1;
         auto f = joiner_frame(c);
         f[2] = 1;
         return f;
       },
       LiveErrorKind::bad_frame},
      {"generation 1 with a wrong tag at limit 1",
       [](Connection& c) {
         c.host.peer_generation_limit = 1;
         (void)ratchet_key(c.joiner.sending);
         auto f = joiner_frame(c);
         f.back() ^= 1;
         return f;
       },
       LiveErrorKind::bad_frame},
      {"the host's own frame sent back",
       [](Connection& c) { return seal_frame(c.host.sending, FrameKind::data, as_bytes("hello")).value(); },
       LiveErrorKind::bad_frame},
      {"the joiner's key with the host's direction byte",
       [](Connection& c) {
         auto half = c.joiner.sending;
         half.direction = host_direction;
         return seal_frame(half, FrameKind::data, as_bytes("hello")).value();
       },
       LiveErrorKind::bad_frame},
      {"another connection's frame",
       [](Connection&) {
         Connection other;
         other.joiner = joiner_frame_keys(shared_key(8));
         return joiner_frame(other);
       },
       LiveErrorKind::bad_frame},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Connection c;
    auto frame = row.make(c);
    auto before = c.host;
    auto got = open_frame(c.host, frame);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(error_kind_name(got.error()), error_kind_name(row.kind));
    EXPECT_EQ(c.host, before);
    // Opened where it lies, the frame fails the same way.
    auto in_place = frame;
    auto got_in_place = open_frame_in_place(c.host, in_place);
    ASSERT_FALSE(got_in_place.ok());
    EXPECT_EQ(error_kind_name(got_in_place.error()), error_kind_name(row.kind));
    EXPECT_EQ(c.host, before);
    // Checked here and opened on another thread, it fails the same way: at the check, or as a
    // frame whose tag fails.
    auto elsewhere = frame;
    auto checked = check_frame(c.host, elsewhere);
    if (checked) {
      EXPECT_EQ(error_kind_name(LiveErrorKind::bad_frame), error_kind_name(row.kind));
      EXPECT_FALSE(open_checked_in_place(checked.value(), elsewhere));
    } else {
      EXPECT_EQ(error_kind_name(checked.error()), error_kind_name(row.kind));
    }
    EXPECT_EQ(c.host, before);
  }
}

// Opened where it lies, a frame gives the plaintext that a copy would, in the frame's own bytes
// just past the header, and moves the receiving half on the same way.
TEST(Sealing, OpensInPlaceAsIntoACopy) {
  Connection c;
  Connection copy;
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1024), std::size_t(65536)}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = std::uint8_t(i * 31 + size);
    auto frame = seal_frame(c.joiner.sending, FrameKind::data, plaintext).value();
    ASSERT_TRUE(seal_frame(copy.joiner.sending, FrameKind::data, plaintext).ok());
    auto expected = open_frame(copy.host, frame);
    ASSERT_TRUE(expected.ok());
    auto opened = open_frame_in_place(c.host, frame);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().data(), frame.data() + sealed_header_size);
    EXPECT_EQ(Bytes(opened.value().begin(), opened.value().end()), plaintext);
    EXPECT_EQ(expected.value(), plaintext);
    EXPECT_EQ(c.host, copy.host);
  }
}

TEST(Sealing, ReplayIsRefused) {
  Connection c;
  auto f = joiner_frame(c);
  ASSERT_TRUE(open_frame(c.host, f).ok());
  auto before = c.host;
  auto again = open_frame(c.host, f);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), LiveErrorKind::order);
  EXPECT_EQ(c.host, before);
}

TEST(Sealing, HostAdvanceAndTheJoinerFollowing) {
  Connection c;
  ASSERT_TRUE(open_host_frame(c.joiner, seal_frame(c.host.sending, FrameKind::data, as_bytes("a")).value()).ok());

  auto advance = advance_keys(c.host);
  ASSERT_TRUE(advance.ok());
  ASSERT_EQ(advance.value().size(), 27u);
  EXPECT_EQ(to_hex(ByteView(advance.value()).first(11)), "0101000000000000000001");
  EXPECT_EQ(c.host.peer_generation_limit, 1);
  EXPECT_EQ(c.host.sending.generation, 1);
  EXPECT_EQ(c.host.sending.counter, 0u);
  auto next = seal_frame(c.host.sending, FrameKind::data, as_bytes("rekey")).value();
  EXPECT_EQ(to_hex(ByteView(next).first(11)), "0100010000000000000000");

  // The joiner opens the advance, follows it, and reads the next generation.
  auto opened = open_host_frame(c.joiner, advance.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().kind, FrameKind::key_advance);
  EXPECT_EQ(c.joiner.receiving.generation, 1);
  EXPECT_EQ(to_string(open_host_frame(c.joiner, next).value().plaintext), "rekey");

  // The host takes the joiner's old generation until the first frame of the new one.
  ASSERT_TRUE(open_frame(c.host, joiner_frame(c, "old")).ok());
  auto stale_half = c.joiner.sending;
  ASSERT_TRUE(ratchet_key(c.joiner.sending).ok());
  ASSERT_TRUE(open_frame(c.host, joiner_frame(c, "new")).ok());
  EXPECT_EQ(c.host.receiving.generation, 1);
  EXPECT_EQ(c.host.receiving.counter, 1u);
  auto before = c.host;
  auto stale = open_frame(c.host, seal_frame(stale_half, FrameKind::data, as_bytes("old")).value());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), LiveErrorKind::order);
  EXPECT_EQ(c.host, before);
}

TEST(Sealing, JoinerRefusesSkippedAndChangedHostFrames) {
  Connection c;
  auto first = seal_frame(c.host.sending, FrameKind::data, as_bytes("1")).value();
  auto advance = advance_keys(c.host).value();
  auto after = seal_frame(c.host.sending, FrameKind::data, as_bytes("2")).value();
  auto before = c.joiner;
  // Dropping the first frame, or the advance, is seen at the next frame.
  EXPECT_EQ(open_host_frame(c.joiner, advance).error(), LiveErrorKind::order);
  EXPECT_EQ(open_host_frame(c.joiner, after).error(), LiveErrorKind::order);
  auto changed = advance;
  changed[20] ^= 1;
  ASSERT_TRUE(open_host_frame(c.joiner, first).ok());
  EXPECT_EQ(open_host_frame(c.joiner, changed).error(), LiveErrorKind::bad_frame);
  EXPECT_EQ(c.joiner.receiving.generation, before.receiving.generation);
}

TEST(Sealing, Exhaustion) {
  Connection c;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(advance_keys(c.host).ok()) << i;
  EXPECT_EQ(c.host.sending.generation, 255);
  auto before = c.host;
  auto last = advance_keys(c.host);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error(), LiveErrorKind::exhausted);
  EXPECT_EQ(c.host, before);

  KeyHalf top = c.host.sending;
  EXPECT_EQ(ratchet_key(top).error(), LiveErrorKind::exhausted);
  EXPECT_EQ(top, c.host.sending);

  KeyHalf spent = Connection().host.sending;
  spent.counter = sealed_counter_limit;
  auto frame = seal_frame(spent, FrameKind::data, as_bytes("x"));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), LiveErrorKind::exhausted);
  EXPECT_EQ(spent.counter, sealed_counter_limit);
  spent.counter = sealed_counter_limit - 1;
  EXPECT_TRUE(seal_frame(spent, FrameKind::data, as_bytes("x")).ok());
}

// A host and a joiner exchange frames and key advances in random order over two in-order
// queues: everything opens, in order. Then a drop, a duplicate or a change of any frame is
// refused at the next delivery, and the receiver's keys stay as they were.
class Session {
 public:
  explicit Session(std::uint64_t seed) : rng_(seed) {}

  struct Sent {
    Bytes frame;
    FrameKind kind;
    std::string text;
  };

  void host_sends() {
    if (rng_() % 6 == 0 && c_.host.peer_generation_limit < 255) {
      to_joiner_.push_back({advance_keys(c_.host).value(), FrameKind::key_advance, ""});
    } else {
      auto text = "h" + std::to_string(serial_++);
      to_joiner_.push_back(
          {seal_frame(c_.host.sending, FrameKind::data, as_bytes(text)).value(), FrameKind::data, text});
    }
  }

  void joiner_sends() {
    // The joiner moves its own sending half up to the host's generation at a time of its choosing.
    if (c_.joiner.sending.generation < c_.joiner.receiving.generation && rng_() % 2) {
      ASSERT_TRUE(ratchet_key(c_.joiner.sending).ok());
    }
    auto text = "j" + std::to_string(serial_++);
    to_host_.push_back({seal_frame(c_.joiner.sending, FrameKind::data, as_bytes(text)).value(), FrameKind::data, text});
  }

  void deliver_to_joiner() {
    auto s = to_joiner_.front();
    to_joiner_.pop_front();
    auto opened = open_host_frame(c_.joiner, s.frame);
    ASSERT_TRUE(opened.ok()) << error_kind_name(opened.error());
    EXPECT_EQ(opened.value().kind, s.kind);
    EXPECT_EQ(to_string(opened.value().plaintext), s.text);
  }

  void deliver_to_host() {
    auto s = to_host_.front();
    to_host_.pop_front();
    auto opened = open_frame(c_.host, s.frame);
    ASSERT_TRUE(opened.ok()) << error_kind_name(opened.error());
    EXPECT_EQ(to_string(opened.value()), s.text);
  }

  void step() {
    switch (rng_() % 4) {
      case 0:
        host_sends();
        break;
      case 1:
        joiner_sends();
        break;
      case 2:
        if (!to_joiner_.empty()) deliver_to_joiner();
        break;
      default:
        if (!to_host_.empty()) deliver_to_host();
        break;
    }
  }

  void drain() {
    while (!to_joiner_.empty()) deliver_to_joiner();
    while (!to_host_.empty()) deliver_to_host();
  }

  // Spoils the frame at the head of one queue (one that has a successor) and checks that the
  // delivery which follows fails without touching the receiver.
  void spoil_and_check() {
    bool toward_host = rng_() % 2;
    auto& queue = toward_host ? to_host_ : to_joiner_;
    while (queue.size() < 2) toward_host ? joiner_sends() : host_sends();
    Bytes bad;
    switch (rng_() % 3) {
      case 0: {
        // Dropped: the successor arrives in its place.
        auto dropped = queue.front().frame;
        queue.pop_front();
        bad = queue.front().frame;
        // The host cannot see the loss of the last frames of a joiner generation: the first
        // frame of the next one is acceptable on its own. That loss is left to the transport.
        if (toward_host && bad[2] != dropped[2] &&
            std::all_of(bad.begin() + 3, bad.begin() + 11, [](auto b) { return b == 0; })) {
          return;
        }
        break;
      }
      case 1:
        // Duplicated: delivered once, then again.
        bad = queue.front().frame;
        toward_host ? deliver_to_host() : deliver_to_joiner();
        break;
      default:
        bad = queue.front().frame;
        bad[rng_() % bad.size()] ^= std::uint8_t(1u << (rng_() % 8));
        break;
    }
    if (toward_host) {
      auto before = c_.host;
      EXPECT_FALSE(open_frame(c_.host, bad).ok());
      EXPECT_EQ(c_.host, before);
    } else {
      auto before = c_.joiner;
      EXPECT_FALSE(open_host_frame(c_.joiner, bad).ok());
      EXPECT_EQ(c_.joiner, before);
    }
  }

 private:
  std::mt19937_64 rng_;
  Connection c_;
  std::deque<Sent> to_joiner_, to_host_;
  int serial_ = 0;
};

TEST(Sealing, RandomInterleavingsOpenInOrder) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Session s(seed);
    for (int i = 0; i < 400; ++i) {
      s.step();
      if (::testing::Test::HasFatalFailure()) return;
    }
    s.drain();
  }
}

TEST(Sealing, RandomDropsDuplicatesAndChangesAreRefused) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Session s(seed);
    for (int i = 0; i < int(seed % 97); ++i) s.step();
    s.spoil_and_check();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kl::live
