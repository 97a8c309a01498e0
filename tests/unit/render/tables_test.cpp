// The render nodes' and announcements' rules as tables: tags, the address rule and ranking,
// the listening window, and the relay's texts, frames and status messages.
#include <gtest/gtest.h>

#include "live/msg/envelope.hpp"
#include "render/addresses.hpp"
#include "render/relay_wire.hpp"
#include "render/tags.hpp"

namespace kl {
namespace {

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

TEST(RenderTag, Rule) {
  struct Row {
    const char* text;
    const char* tag;  // "" for refused
  } rows[] = {
      {"a7", "A7"}, {"zz", "ZZ"}, {"A7", "A7"}, {"IL", ""}, {"O0", ""}, {"A", ""},        {"ABC", ""},
      {" A7", ""},  {"", ""},     {"AI", ""},   {"U1", ""}, {"a ", ""}, {"\xc3\xa9", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(valid_render_tag(r.text).value_or(""), r.tag) << r.text;
}

TEST(LiveAdTag, TagsAndRooms) {
  using O = std::optional<std::string>;
  struct Row {
    O tag, room;
    const char* expected;
  } rows[] = {
      {"ab", {}, "AB"},
      {"AB", {}, "AB"},
      {"abcdefgh", {}, "ABCDEFGH"},
      {"abc", {}, "bad tag"},
      {"ABCDEFGI", {}, "bad tag"},  // I is not in the alphabet
      {"", {}, "bad tag"},
      {{}, {}, "bad tag"},
      {"ABCDEFG", {}, "bad tag"},
      // A room alone decides, upper-cased before hashing; the golden value is SHA-256 of the
      // prefix and the room, its first 40 bits in the alphabet.
      {{}, "ABCDEFGH", "0DSMXNRW"},
      {{}, "abcdefgh", "0DSMXNRW"},
      {"AB", "abcdefgh", "0DSMXNRW"},
      {{}, "0123zzzz", "SK14RBFA"},
      {{}, "ABCDEFG", "bad room"},
      {{}, "", "bad room"},
      {"AB", "", "bad room"},
      {{}, "ABCDEFGI", "bad room"},
  };
  for (const auto& r : rows) {
    auto got = live_ad_tag(r.tag, r.room);
    EXPECT_EQ(got ? *got : got.error(), r.expected) << r.tag.value_or("-") << " " << r.room.value_or("-");
  }
}

TEST(HostName, HexOfRandomBytes) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(random_host_id(bytes), "000fa0ff");
  auto name = random_host_name("klrender", live::system_random());
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(name->size(), 24u);
  EXPECT_EQ(name->substr(0, 9), "klrender-");
  EXPECT_EQ(name->substr(17), ".local.");
  EXPECT_EQ(name->find_first_not_of("0123456789abcdef", 9), 17u);
  EXPECT_EQ(service_full_name("A7", render_service_type), "A7._klrender._tcp.local.");
}

TEST(BrowseWindow, Clamps) {
  struct Row {
    std::optional<std::uint64_t> ms;
    long long expected;
  } rows[] = {
      {{}, 1500}, {0, 100}, {50, 100}, {99, 100}, {100, 100}, {2500, 2500}, {5000, 5000}, {10000, 5000}, {99999, 5000},
  };
  for (const auto& r : rows) EXPECT_EQ(browse_window(r.ms).count(), r.expected) << r.ms.value_or(0);
}

TEST(PrivateAddress, Rule) {
  struct Row {
    const char* ip;
    bool is_private;
  } rows[] = {
      {"10.0.0.7", true},        {"127.0.0.1", true},
      {"127.9.9.9", true},       {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.15.0.1", false},
      {"172.32.0.1", false},     {"192.168.1.20", true},
      {"169.254.10.1", true},    {"8.8.8.8", false},
      {"0.0.0.0", false},        {"255.255.255.255", false},
      {"198.51.100.2", false},   {"::1", true},
      {"fc00::1", true},         {"fd00::5", true},
      {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},        {"::", false},
      {"::ffff:10.0.0.7", true}, {"::ffff:8.8.8.8", false},
      {"::10.0.0.7", false},  // IPv4-compatible: never
      {"ff02::fb", false},       {"2001:db8::1", false},
  };
  for (const auto& r : rows) {
    auto ip = net::IpAddress::parse(r.ip);
    ASSERT_TRUE(ip) << r.ip;
    EXPECT_EQ(is_private_address(*ip), r.is_private) << r.ip;
  }
}

TEST(FoundAddresses, Ranking) {
  struct Row {
    std::vector<const char*> in;
    std::vector<const char*> out;
  } rows[] = {
      // IPv4 first, RFC 1918 before other IPv4 (link-local, loopback, public), then by number.
      {{"192.168.1.20", "10.0.0.5", "169.254.3.3", "2001:db8::1", "fe80::1"},
       {"10.0.0.5", "192.168.1.20", "169.254.3.3", "2001:db8::1", "fe80::1"}},
      {{"127.0.0.1", "8.8.8.8", "172.20.0.9", "fd00::1", "172.16.0.1"},
       {"172.16.0.1", "172.20.0.9", "8.8.8.8", "127.0.0.1", "fd00::1"}},
      {{"fe80::1", "fd00::2", "fd00::1"}, {"fd00::1", "fd00::2", "fe80::1"}},
      {{"10.0.0.5", "10.0.0.5"}, {"10.0.0.5", "10.0.0.5"}},
      {{}, {}},
  };
  for (const auto& r : rows) {
    std::vector<net::IpAddress> in;
    for (auto* t : r.in) in.push_back(*net::IpAddress::parse(t));
    std::vector<std::string> got;
    for (const auto& ip : rank_found_addresses(in)) got.push_back(ip.text());
    EXPECT_EQ(got, std::vector<std::string>(r.out.begin(), r.out.end()));
  }
  EXPECT_TRUE(is_link_local_v6(*net::IpAddress::parse("febf::1")));
  EXPECT_FALSE(is_link_local_v6(*net::IpAddress::parse("fec0::1")));
  EXPECT_FALSE(is_link_local_v6(*net::IpAddress::parse("169.254.1.1")));
}

TEST(JsonStringField, PlainTextSearch) {
  using O = std::optional<std::string>;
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
  EXPECT_EQ(json_string_field(R"({"s":"a "t":"hi"","t":"ready"})", "t"), O{"hi"});
}

TEST(RelayWire, RegistrationAndNumbers) {
  EXPECT_EQ(relay_registration("abc"), R"({"t":"host","ticket":"abc"})");
  EXPECT_EQ(relay_registration("a\"b\\c\x01\x1f\n"), R"({"t":"host","ticket":"a\"b\\c\u0001\u001f\u000a"})");
  EXPECT_EQ(relay_registration("\xc3\xa9/\x7f"), "{\"t\":\"host\",\"ticket\":\"\xc3\xa9/\x7f\"}");
  EXPECT_EQ(relay_end_text, "{\"t\":\"end\"}");
  EXPECT_EQ(relay_end_text.size(), 11u);

  using O = std::optional<std::string>;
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

  std::vector<long long> waits;
  auto d = relay_first_backoff;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(d.count());
    d = next_relay_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(RelayWire, Frames) {
  const std::uint8_t joined[] = {1, 0, 0, 1, 2, 9, 9};
  auto f = read_relay_frame(joined);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->client, 258u);
  EXPECT_EQ(f->payload.size(), 2u);
  const std::uint8_t short_one[] = {0, 0, 0, 1};
  EXPECT_FALSE(read_relay_frame(short_one));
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
