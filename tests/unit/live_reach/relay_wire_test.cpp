// The relay client's wire as tables: the relay's texts, the client's registration and numbers,
// the binary frames and the status messages the host's pages see.
#include <gtest/gtest.h>

#include "live/msg/envelope.hpp"
#include "live_reach/relay_wire.hpp"

namespace kl {
namespace {

// Two lowercase digits per byte, high half first, so 0x0c becomes "0c". The expected strings in
// the tables below depend on this fixed width and case.
std::string hex(const Bytes& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string hex_of(std::string_view s) { return hex(to_bytes(s)); }

TEST(JsonStringField, PlainTextSearch) {
  using O = std::optional<std::string>;
  // An empty optional and an empty string mean different things here. A missing needle or an
  // unclosed quoted value gives no result, while a key with nothing after its colon gives "".
  // Unquoted values come back as raw text without the blanks around them, so a number keeps its
  // plus sign.
  struct Row {
    const char* text;
    const char* key;
    O expected;
  } rows[] = {
      {R"({"t":"ready","room":"ABCDEFGH"})", "t", "ready"},
      {R"({"t":"ready","room":"ABCDEFGH"})", "room", "ABCDEFGH"},
      {R"({"t" : "ready"})", "t", {}},  // a blank before the colon is not the needle
      {R"({"t":   "ready"})", "t", "ready"},
      {R"({"max_clients":+12})", "max_clients", "+12"},
      {R"({"max_clients": 12 ,"t":"x"})", "max_clients", "12"},
      {R"({"max_clients":"12"})", "max_clients", "12"},
      {R"({"max_clients":})", "max_clients", ""},
      {R"({"max_clients":12)", "max_clients", "12"},
      {R"({"reason":"a\"b"})", "reason", "a\\"},  // escapes are not read: the quote ends it
      {R"({"reason":"unclosed)", "reason", {}},
      {R"({"x":{"t":"inner"},"t":"outer"})", "t", "inner"},  // the first needle decides
      {R"({"s":"\"t\":\"q\"","t":"outer"})", "t", "outer"},  // escaped quotes make no needle
      {R"({"s":"x","t":"ready"} "t":"late")", "t", "ready"},
      {R"({})", "t", {}},
      {R"({"tt":"x"})", "t", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(json_string_field(r.text, r.key), r.expected) << r.text;
  // The needle inside a plain string decides too.
  EXPECT_EQ(json_string_field(R"({"s":"say \"t\":\"hi\"","t":"ready"})", "t"), O{"ready"});
  // Here the inner quotes carry no backslash, so the text really contains the needle and "hi" is
  // found before "ready".
  EXPECT_EQ(json_string_field(R"({"s":"a "t":"hi"","t":"ready"})", "t"), O{"hi"});
}

TEST(RelayWire, RegistrationAndNumbers) {
  EXPECT_EQ(relay_registration("abc"), R"({"t":"host","ticket":"abc"})");
  EXPECT_EQ(relay_registration("a\"b\\c\x01\x1f\n"), R"({"t":"host","ticket":"a\"b\\c\u0001\u001f\u000a"})");
  // Bytes above the control range pass through unchanged: the UTF-8 pair, the slash and 0x7f.
  EXPECT_EQ(relay_registration("\xc3\xa9/\x7f"), "{\"t\":\"host\",\"ticket\":\"\xc3\xa9/\x7f\"}");
  EXPECT_EQ(relay_end_text, "{\"t\":\"end\"}");
  EXPECT_EQ(relay_end_text.size(), 11u);

  using O = std::optional<std::string>;
  // Zero stands for every text that is not wholly a number: absent, empty, signed minus,
  // fractional or with a blank inside. The largest 64-bit value is still read, and one more gives
  // 0 instead of wrapping.
  struct Row {
    O text;
    std::uint64_t n;
  } rows[] = {
      {"12", 12},
      {"+12", 12},
      {"12.5", 0},
      {"-3", 0},
      {"abc", 0},
      {{}, 0},
      {"", 0},
      {"+", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"1 2", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(relay_max_clients(r.text), r.n) << r.text.value_or("-");

  for (std::uint16_t code : {4004, 4005, 4401}) EXPECT_TRUE(is_final_relay_close(code));
  for (std::uint16_t code : {1000, 1005, 1006, 4000, 4400, 4402}) EXPECT_FALSE(is_final_relay_close(code));

  // Each wait is noted before stepping, so the list starts with the first backoff itself. It
  // doubles up to 16000, then stops at 30000 where doubling would give 32000, and stays there.
  std::vector<long long> waits;
  auto d = relay_first_backoff;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(d.count());
    d = next_relay_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(RelayWire, Frames) {
  // One kind byte, then the client number in four bytes, highest first: 0, 0, 1, 2 is 1 * 256 + 2
  // = 258. The two nines are the payload.
  const std::uint8_t joined[] = {1, 0, 0, 1, 2, 9, 9};
  auto f = read_relay_frame(joined);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->client, 258u);
  EXPECT_EQ(f->payload.size(), 2u);
  // Four bytes cannot hold the five-byte header, so there is no frame.
  const std::uint8_t short_one[] = {0, 0, 0, 1};
  EXPECT_FALSE(read_relay_frame(short_one));
  // A bare header is a valid frame with an empty payload. The 0xff on top checks that the client
  // number stays unsigned.
  const std::uint8_t empty_data[] = {0, 0xff, 0, 0, 1};
  ASSERT_TRUE(read_relay_frame(empty_data));
  EXPECT_EQ(read_relay_frame(empty_data)->client, 0xff000001u);
  EXPECT_TRUE(read_relay_frame(empty_data)->payload.empty());

  const std::uint8_t frame[] = {0xaa, 0xbb};
  EXPECT_EQ(hex(relay_data_frame(0x01020304, frame)), "0001020304aabb");
  EXPECT_EQ(hex(relay_drop_frame(7)), "0200000007");
}

TEST(RelayWire, StatusBytes) {
  // Envelope {t: "relay", b: {...}}: the body's members in their fixed order, numbers unsigned.
  auto env = [](const std::string& body) {
    return "82" +
           hex_of(
               "\xa1t\xa5relay\xa1"
               "b") +
           body;
  };
  // The leading 81, 82 or 83 is the body's member count. An absent error drops its member, leaving
  // 81, whereas an empty room is still written, as a0. Code 4401 is 0x1131, too big for one byte,
  // so it becomes cd 11 31, while 12 fits in the single byte 0c.
  struct Row {
    live::LiveMessage message;
    std::string expected;
  } rows[] = {
      {relay_ready("ABCDEFGH", 12), env("83" +
                                        hex_of("\xa5state\xa5ready\xa4room\xa8"
                                               "ABCDEFGH\xabmax_clients") +
                                        "0c")},
      {relay_ready("", 0), env("83" + hex_of("\xa5state\xa5ready\xa4room\xa0\xabmax_clients") + "00")},
      {relay_closing("full"), env("82" + hex_of("\xa5state\xa7"
                                                "closing\xa6reason\xa4"
                                                "full"))},
      {relay_closed(4401, "bad ticket"), env("83" +
                                             hex_of("\xa5state\xa6"
                                                    "closed\xa4"
                                                    "code") +
                                             "cd1131" +
                                             hex_of("\xa6reason\xaa"
                                                    "bad ticket"))},
      {relay_reconnecting("refused"), env("82" + hex_of("\xa5state\xacreconnecting\xa5"
                                                        "error\xa7refused"))},
      {relay_reconnecting(std::nullopt), env("81" + hex_of("\xa5state\xacreconnecting"))},
      {relay_stopped(), env("81" + hex_of("\xa5state\xa7stopped"))},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(live::encode_envelope(r.message)), r.expected);
}

}  // namespace
}  // namespace kl
