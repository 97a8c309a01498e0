// DNS messages as mDNS carries them: names, round trips of each record type, packets
// written out byte by byte, and what a hostile packet may not do.
#include <gtest/gtest.h>

#include "platform/mdns/dns.hpp"
#include "platform/mdns/mdns.hpp"
#include "support/peers.hpp"

namespace kl::mdns {
namespace {

using kltest::from_hex;

// Holds the name parser, the message codec and the service description to tables of good and bad
// input, where each row carries what a failure needs to name it. Records built by small helpers
// make up messages that are encoded, decoded and compared whole. A packet written out in hex then
// fixes the exact bytes, and its cut-off beginnings serve as bad input. This helper dereferences
// the parse result unchecked, so its text must be a valid name.
DnsName name(const char* text) { return *parse_name(text); }

// The caller fills in the data its type carries. Fields left alone keep their defaults, and these
// count too, since the tests compare whole messages.
Record record(const char* owner, std::uint16_t t, std::uint32_t ttl) {
  Record r;
  r.name = name(owner);
  r.type = t;
  r.ttl = ttl;
  return r;
}

TEST(MdnsNames, TextAndLabels) {
  struct Row {
    std::string text;
    std::optional<DnsName> labels;
    const char* why;
  } rows[] = {
      {"AB._klrender._tcp.local.", DnsName{"AB", "_klrender", "_tcp", "local"}, "the root dot is implied"},
      {"AB._klrender._tcp.local", DnsName{"AB", "_klrender", "_tcp", "local"}, "without the root dot"},
      {"My\\.Scanner._uscan._tcp.local.", DnsName{"My.Scanner", "_uscan", "_tcp", "local"}, "an escaped dot"},
      {"", std::nullopt, "empty"},
      {"a..local.", std::nullopt, "an empty label"},
      {"a\\", std::nullopt, "a lone escape"},
      {std::string(64, 'x') + ".local.", std::nullopt, "a label over 63 bytes"},
  };
  // Refused rows hold nullopt, so one comparison covers both good and bad text.
  for (const auto& r : rows) EXPECT_EQ(parse_name(r.text), r.labels) << r.why;
  EXPECT_EQ(name_text({"My.Scanner", "_uscan", "_tcp", "local"}), "My\\.Scanner._uscan._tcp.local.");
  EXPECT_TRUE(same_name(name("ab._klrender._tcp.local."), name("AB._KLRENDER._tcp.local."))) << "ASCII case";
  // Each label of 60 bytes is allowed by itself, but five take 5 * 61 = 305 bytes with their
  // length bytes, so only the total can refuse this name.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'y') + ".";
  EXPECT_EQ(parse_name(long_name), std::nullopt) << "a name over 255 bytes";
}

TEST(MdnsCodec, RoundTrips) {
  Record ptr = record("_klrender._tcp.local.", type::ptr, 4500);
  ptr.target = name("A7._klrender._tcp.local.");
  Record srv = record("A7._klrender._tcp.local.", type::srv, 120);
  srv.port = 4711;
  srv.priority = 1;
  srv.weight = 2;
  srv.target = name("klrender-0a1b2c3d.local.");
  Record txt = record("A7._klrender._tcp.local.", type::txt, 4500);
  // A key with a value, a key alone and an empty string must come back as three strings in this
  // order.
  txt.strings = {"app=korvelin", "flag", ""};
  Record a = record("klrender-0a1b2c3d.local.", type::a, 120);
  // On the wire this flag is the top bit of the class field, so decoding has to split the two
  // again.
  a.cache_flush = true;
  a.address = *net::IpAddress::parse("192.168.1.20");
  Record aaaa = record("klrender-0a1b2c3d.local.", type::aaaa, 120);
  aaaa.cache_flush = true;
  aaaa.address = *net::IpAddress::parse("fd00::5");
  Record other = record("klrender-0a1b2c3d.local.", 47, 120);  // NSEC, kept as bytes
  // The first two bytes look like a compression pointer (c00c), yet they must come back
  // unexpanded.
  other.raw = from_hex("c00c000440000008");

  struct Row {
    Message m;
    const char* why;
  } rows[] = {
      {{0, response_flags, {}, {ptr, srv, txt, a, aaaa}, {}, {}}, "an announcement"},
      {{0, 0, {{name("_uscan._tcp.local."), type::ptr, false}, {name("x.local."), type::a, true}}, {}, {}, {}},
       "a query, one question asking for a unicast answer"},
      {{0x1234, response_flags, {{name("x.local."), type::any, false}}, {a}, {srv}, {aaaa, other}},
       "every section, an id and an unknown type"},
  };
  for (const auto& r : rows) {
    auto bytes = encode(r.m);
    // ASSERT, because the next line dereferences the result; a failure here leaves the later rows
    // untried.
    ASSERT_TRUE(bytes) << r.why << ": " << bytes.error();
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << r.why << ": " << back.error();
    EXPECT_EQ(*back, r.m) << r.why;
  }
}

// A PTR answer for AB._klrender._tcp.local. and an SRV whose name points into the PTR's
// data and whose target ends in a pointer to "local".
const char* golden =
    "0000 8400 0000 0002 0000 0000"
    "09 5f6b6c72656e646572 04 5f746370 05 6c6f63616c 00"
    "000c 0001 00001194 0005 02 4142 c00c"
    "c02c 0021 0001 00000078 001a 0000 0000 1f90 11 6b6c72656e6465722d3061316232633364 c01b";

// The same fields as the hex: 0x1194 is 4500, 0x78 is 120 and 0x1f90 is 8080.
Message golden_message() {
  Record ptr = record("_klrender._tcp.local.", type::ptr, 4500);
  ptr.target = name("AB._klrender._tcp.local.");
  Record srv = record("AB._klrender._tcp.local.", type::srv, 120);
  srv.port = 8080;
  srv.target = name("klrender-0a1b2c3d.local.");
  return {0, response_flags, {}, {ptr, srv}, {}, {}};
}

TEST(MdnsCodec, GoldenPacketWithCompression) {
  // The encoder must choose the very same pointers. The header takes 12 bytes, so c00c is the
  // first owner name; "local" starts 10 + 5 bytes later at 27 (c01b); the PTR's data starts at 44
  // (c02c).
  EXPECT_EQ(*encode(golden_message()), from_hex(golden));
  auto back = decode(from_hex(golden));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, golden_message());
}

TEST(MdnsCodec, RefusesHostilePackets) {
  // The question's name starts right after these 12 bytes, at offset 12, which is where c00c
  // points.
  const std::string header_one_question = "0000 0000 0001 0000 0000 0000";
  struct Row {
    std::string hex;
    const char* why;
  } rows[] = {
      {header_one_question + "c00c 0001 0001", "a pointer to itself"},
      {header_one_question + "01 61 c00e 0001 0001", "a pointer forwards, to its own second half"},
      {header_one_question + "01 61 c012 0001 0001 03 62 c00c", "a loop through a later name"},
      {header_one_question + "40 0001 0001", "a reserved label kind"},
      {"0000 8400 0000 ffff 0000 0000", "a count the bytes cannot hold"},
      {"0000 8400 0000 0001 0000 0000 00 0001 0001 00000078 0003 0a0000", "an A record of 3 bytes"},
      {"0000 8400 0000 0001 0000 0000 00 0010 0001 00000078 0002 05 61", "a TXT string past its record"},
      {"0000 8400 0000 0001 0000 0000 00 0021 0001 00000078 0008 0000 0000 1f90 00 00",
       "SRV data longer than its fields"},
  };
  // A length byte of 40 has the top bits 01, neither a label (00) nor a pointer (11). The TXT
  // string claims 5 bytes in a record of 2. The SRV fields use 6 bytes and the root name 1, which
  // leaves one of the 8 over.
  for (const auto& r : rows) EXPECT_FALSE(decode(from_hex(r.hex))) << r.why;
  const auto whole = from_hex(golden);
  // The header promises two answers and the second ends with the packet's last byte, so every
  // shorter beginning, the empty one included, lacks something.
  for (std::size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_FALSE(decode(Bytes(whole.begin(), whole.begin() + long(cut)))) << "cut to " << cut << " bytes";
}

TEST(MdnsServices, Descriptions) {
  const auto at = std::vector{*net::IpAddress::parse("10.0.0.5")};
  struct Row {
    const char* type;
    const char* instance;
    const char* host;
    std::vector<net::IpAddress> addresses;
    // A property becomes one TXT string with a single length byte: "k=" and 254 bytes make 256,
    // one more than the 255 it can count.
    std::vector<TxtEntry> txt;
    const char* error;  // "" when described
  } rows[] = {
      {"_klrender._tcp.local.", "A7", "klrender-0a1b2c3d.local.", at, {{"app", "korvelin"}}, ""},
      {"_klstudio._tcp.local", "AB", "h.local", at, {}, ""},
      {"klrender._tcp.local.", "A7", "h.local.", at, {}, "bad service type"},
      {"_klrender._tcp.example.", "A7", "h.local.", at, {}, "bad service type"},
      {"_klrender._tcp.local.", "", "h.local.", at, {}, "bad instance name"},
      {"_klrender._tcp.local.", "A7", "h.example.", at, {}, "bad host name"},
      {"_klrender._tcp.local.", "A7", "h.local.", {}, {}, "no address"},
      {"_klrender._tcp.local.", "A7", "h.local.", at, {{"a=b", "c"}}, "bad TXT property"},
      {"_klrender._tcp.local.", "A7", "h.local.", at, {{"k", std::string(254, 'v')}}, "bad TXT property"},
  };
  for (const auto& r : rows) {
    auto s = describe_service(r.type, r.instance, r.host, r.addresses, 4711, r.txt);
    // Success maps to the empty text, so a wrong acceptance fails as surely as a wrong refusal.
    EXPECT_EQ(s ? "" : s.error(), r.error) << r.type << " " << r.instance << " " << r.host;
  }
  EXPECT_EQ(describe_service("_klrender._tcp.local.", "A7", "h.local.", at, 1, {})->full_name(),
            "A7._klrender._tcp.local.");
}

}  // namespace
}  // namespace kl::mdns
