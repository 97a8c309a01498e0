#include "live/session/invite_code.hpp"

#include <gtest/gtest.h>

#include "live/crypto/labels.hpp"
#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/live_test_util.hpp"
#include "live/msg/envelope.hpp"

namespace kl::live {
namespace {

using test::hx;
using test::to_hex;

TEST(InviteCode, ReadsWhatAPersonTypes) {
  const InviteCode seven_q{"7Q", "7Q2XK"};
  struct Row {
    const char* typed;
    std::optional<InviteCode> code;
  } rows[] = {
      {"7Q-7Q2XK", seven_q},
      {"7q-7q2xk", seven_q},
      {"7Q 7Q2XK", seven_q},
      {"7Q7Q2XK", seven_q},
      {" 7q - 7Q2 xk ", seven_q},
      {"-7Q-7Q2XK-", seven_q},
      // I and L read as 1, O as 0, upper or lower case, in the tag and in the secret alike.
      {"lo-i0l1o", InviteCode{"10", "10110"}},
      {"IO-ILOZ9", InviteCode{"10", "110Z9"}},
      // 6 or 8 characters, a U, any other blank, a non-ASCII dash or letter: no code.
      {"7Q-7Q2X", std::nullopt},
      {"7Q-7Q2XKA", std::nullopt},
      {"7Q-7Q2XU", std::nullopt},
      {"7q-7q2xu", std::nullopt},
      {"7Q\t7Q2XK", std::nullopt},
      {"7Q_7Q2XK", std::nullopt},
      {"7Q\xE2\x80\x93"
       "7Q2XK",
       std::nullopt},  // an en dash
      {"7Q-7Q2X\xC3\x96", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(parse_code(row.typed), row.code);
  }
}

// The worked example of docs/live-protocol.md: the code 7Q-7Q2XK, however typed, is the kid
// "7Q", the password "7Q2XK" and the context "lan:7Q"; with the recorded entropy the joiner's
// first "pake" envelope is exactly these bytes.
TEST(InviteCode, WorkedExampleOfTheProtocolNotes) {
  auto code = parse_code("7q 7q2xk");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->tag, "7Q");
  EXPECT_EQ(to_hex(as_bytes(code->secret)), "375132584b");
  auto context = std::string(labels::lan_code_context) + code->tag;
  EXPECT_EQ(context, "lan:7Q");

  test::RecordedExchange r;
  test::FixedRandom entropy(r.entropy_a);
  auto joiner =
      Spake2::start(SpakeSide::a, as_bytes(code->secret), joiner_identity(context), host_identity(context), entropy);
  ASSERT_TRUE(joiner.ok());
  auto first = new_message("pake");
  first.b = body_from_pairs(
      {{"kid", Value(code->tag)}, {"m", Value(Bytes(joiner->message().begin(), joiner->message().end()))}});
  EXPECT_EQ(to_hex(encode_envelope(first)),
            "82a174a470616b65a16282a36b6964a23751a16dc421"
            "41c4b7f2f44ea28a621b5eb762cb8eb59610c78609a19a22909d8b716bd09e5487");
}

}  // namespace
}  // namespace kl::live
