// The render nodes' and announcements' rules as tables: tags, the address rule and ranking,
// and the listening window.
#include <gtest/gtest.h>

#include "render/addresses.hpp"
#include "render/tags.hpp"

namespace kl {
namespace {

TEST(RenderTag, Rule) {
  struct Row {
    const char* text;
    const char* tag;  // "" for refused
  } rows[] = {
      {"a7", "A7"}, {"zz", "ZZ"}, {"A7", "A7"}, {"IL", ""}, {"O0", ""}, {"A", ""},        {"ABC", ""},
      {" A7", ""},  {"", ""},     {"AI", ""},   {"U1", ""}, {"a ", ""}, {"\xc3\xa9", ""},
  };
  // A refusal is an empty optional, which value_or turns into the "" of the table.
  for (const auto& r : rows) EXPECT_EQ(valid_render_tag(r.text).value_or(""), r.tag) << r.text;
}

TEST(LiveAdTag, TagsAndRooms) {
  using O = std::optional<std::string>;
  struct Row {
    // Absent and empty differ: without a room the tag decides, while an empty room is an error
    // even beside a good tag.
    O tag, room;
    // Holds either the tag or the error text, whichever the call gives.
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
    // A tag is two or eight characters long. One made from a room always has eight, as 40 bits at
    // five bits a character give 8.
    auto got = live_ad_tag(r.tag, r.room);
    EXPECT_EQ(got ? *got : got.error(), r.expected) << r.tag.value_or("-") << " " << r.room.value_or("-");
  }
}

TEST(HostName, HexOfRandomBytes) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte gives two digits, so 0x00 and 0x0f keep their leading zeros.
  EXPECT_EQ(random_host_id(bytes), "000fa0ff");
  auto name = random_host_name("klrender", live::system_random());
  ASSERT_TRUE(name) << name.error();
  // 9 for "klrender-", 8 hex digits and 7 for ".local." make 24, which puts the suffix at 9 + 8 =
  // 17.
  EXPECT_EQ(name->size(), 24u);
  EXPECT_EQ(name->substr(0, 9), "klrender-");
  EXPECT_EQ(name->substr(17), ".local.");
  // The search starts behind the prefix, so the first character that is not a hex digit must be
  // the dot at 17.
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
  // An unset ms gives 1500; anything else is held between 100 and 5000, so 50 becomes 100 and
  // 10000 becomes 5000. value_or(0) only labels a failure, where the unset row also shows as 0.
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
  // Link-local, but IPv4, so the IPv6 rule must not claim it.
  EXPECT_FALSE(is_link_local_v6(*net::IpAddress::parse("169.254.1.1")));
}

}  // namespace
}  // namespace kl
