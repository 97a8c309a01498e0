// Opening device sockets: the host rule, the address classes, the consent panel and the
// socket table, through the dispatcher. UDP (BACnet) sockets send nothing when opened, so
// public addresses can be tried here without reaching them.
#include <set>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "device_sockets/device_sockets_world.hpp"
#include "device_sockets/open.hpp"

namespace kl {
namespace {

using kltest::DeviceSocketsWorld;

// A host typed on the page becomes either an open socket with an id or a refusal text, and these
// tests follow it there. The first three check the building blocks alone: the host rule, the
// address classes and the text shown in the consent panel. The others send kl_live_net_open
// through a DeviceSocketsWorld, where a public address waits for an answer to a panel and a
// private one does not. Answers are scripted before the open that needs them, and ids and dialog
// counts run on within one world.
constexpr std::string_view not_a_host = "that is not a host name or address";
// IPv4 addresses written in the mapped IPv6 form get this text too, not the IPv6 one.
constexpr std::string_view v4_refused = "multicast, broadcast and 0.0.0.0 are not devices";
constexpr std::string_view v6_refused = "multicast and :: are not devices";
// The page gets this one text whether the user chose Cancel or closed the panel.
constexpr std::string_view refused_consent = "not_allowed: you did not allow a connection to that device";

// Blanks and brackets are dropped at the ends only, however many there are, and what is left must
// not be empty: "[]" is refused like "". A zone such as %eth0 stays. The last two rows stand on
// either side of the limit of 253 bytes.
TEST(DeviceHost, Normalises) {
  struct Case {
    const char* why;
    std::string host;
    std::optional<std::string> normal;
  } cases[] = {
      {"brackets and blanks", " [192.168.1.10] ", "192.168.1.10"},
      {"many brackets", "[[fe80::1%eth0]]", "fe80::1%eth0"},
      {"lower-cased", "PLC-7.Plant_A.local", "plc-7.plant_a.local"},
      {"blank inside", "plc 7", std::nullopt},
      {"slash inside", "plc/7", std::nullopt},
      {"empty", "", std::nullopt},
      {"only brackets", "[]", std::nullopt},
      {"253 bytes", std::string(253, 'a'), std::string(253, 'a')},
      {"254 bytes", std::string(254, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_device_host(c.host);
    if (c.normal) {
      // Stops before the next line reads a value that is not there.
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(*got, *c.normal) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error(), not_a_host) << c.why;
    }
  }
}

TEST(DeviceAddress, Classes) {
  struct Case {
    const char* ip;
    DeviceAddressClass kind;
    std::string_view refusal;
  } cases[] = {
      {"0.0.0.0", DeviceAddressClass::refused, v4_refused},
      {"255.255.255.255", DeviceAddressClass::refused, v4_refused},
      {"224.0.0.1", DeviceAddressClass::refused, v4_refused},
      {"239.255.255.250", DeviceAddressClass::refused, v4_refused},
      {"::ffff:0.0.0.0", DeviceAddressClass::refused, v4_refused},  // mapped: judged as the IPv4 form
      {"::ffff:255.255.255.255", DeviceAddressClass::refused, v4_refused},
      {"::ffff:224.0.0.1", DeviceAddressClass::refused, v4_refused},
      {"::ffff:224.0.0.0", DeviceAddressClass::refused, v4_refused},
      {"::ffff:239.255.255.255", DeviceAddressClass::refused, v4_refused},
      {"::ffff:223.255.255.255", DeviceAddressClass::other, {}},  // one below multicast
      {"::ffff:240.0.0.0", DeviceAddressClass::other, {}},        // one above
      {"::ffff:0.0.0.1", DeviceAddressClass::other, {}},
      {"::ffff:255.255.255.254", DeviceAddressClass::other, {}},
      {"223.255.255.255", DeviceAddressClass::other, {}},
      {"240.0.0.0", DeviceAddressClass::other, {}},
      {"::", DeviceAddressClass::refused, v6_refused},
      {"ff02::1", DeviceAddressClass::refused, v6_refused},
      {"127.0.0.1", DeviceAddressClass::private_net, {}},
      {"10.1.2.3", DeviceAddressClass::private_net, {}},
      {"172.16.0.1", DeviceAddressClass::private_net, {}},
      {"172.31.255.255", DeviceAddressClass::private_net, {}},
      {"192.168.77.1", DeviceAddressClass::private_net, {}},
      {"169.254.0.5", DeviceAddressClass::private_net, {}},
      {"::1", DeviceAddressClass::private_net, {}},
      {"fd00::5", DeviceAddressClass::private_net, {}},
      {"fe80::1", DeviceAddressClass::private_net, {}},
      {"::ffff:10.0.0.1", DeviceAddressClass::private_net, {}},
      {"::ffff:127.0.0.1", DeviceAddressClass::private_net, {}},
      {"172.32.0.1", DeviceAddressClass::other, {}},
      {"203.0.113.7", DeviceAddressClass::other, {}},
      {"2001:db8::1", DeviceAddressClass::other, {}},
      {"::ffff:8.8.8.8", DeviceAddressClass::other, {}},
  };
  for (const auto& c : cases) {
    auto ip = net::IpAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    auto got = classify_device_addr(*ip);
    EXPECT_EQ(got.kind, c.kind) << c.ip;
    // The refusal text must be empty for the two classes that can be opened.
    EXPECT_EQ(got.refusal, c.refusal) << c.ip;
  }
}

// The limit counts characters kept, not bytes read. With limit 2, the accented e and the t are
// kept, three bytes in all, and a byte limit would have cut them differently. In "\t\n\rabc" the
// three controls use up nothing, so "ab" still fits.
TEST(PrintableText, KeepsCharactersUpToTheLimit) {
  // Some literals below are split because a hex escape takes every hex digit after it, and b and c
  // are hex digits.
  struct Case {
    const char* why;
    std::string source;
    std::size_t limit;
    std::string kept;
  } cases[] = {
      {"100 letters, limit 60", std::string(100, 'x'), 60, std::string(60, 'x')},
      {"a BEL between two letters", "a\ab", 60, "ab"},
      {"e acute is kept and counts once", "\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
      {"C1 controls and DEL dropped",
       "a\x7f"
       "b\xc2\x85"
       "c",
       60, "abc"},
      {"controls do not count", "\t\n\rabc", 2, "ab"},
      {"bytes that are not UTF-8 dropped",
       "a\xff"
       "b",
       60, "ab"},
  };
  for (const auto& c : cases) {
    // Text already in the string must stay, since the function appends.
    std::string out = "> ";
    push_printable_text(out, c.source, c.limit);
    EXPECT_EQ(out, "> " + c.kept) << c.why;
  }
}

// The word broadcast is recognised in capitals and between blanks as well, and only BACnet may use
// it.
TEST(DeviceOpen, RefusalsBeforeAnySocket) {
  DeviceSocketsWorld w;
  struct Case {
    const char* why;
    const char* protocol;
    std::string host;
    Json port;
    std::string_view text;
  } cases[] = {
      {"protocol in capitals", "Modbus", "127.0.0.1", nullptr, "unknown protocol (modbus, mqtt or bacnet)"},
      {"broadcast with modbus", "modbus", "broadcast", nullptr, "only BACnet discovers devices by broadcast"},
      {"broadcast with mqtt", "mqtt", " BROADCAST ", 1883, "only BACnet discovers devices by broadcast"},
      {"port 0", "bacnet", "127.0.0.1", 0, "port 0 is not a port"},
      {"host with a blank", "bacnet", "plc 7", nullptr, not_a_host},
      {"host with a slash", "bacnet", "plc/7", nullptr, not_a_host},
      {"empty host", "bacnet", "", nullptr, not_a_host},
      {"254-byte host", "bacnet", std::string(254, 'a'), nullptr, not_a_host},
      {"multicast", "bacnet", "224.0.0.1", nullptr, v4_refused},
      {"0.0.0.0", "bacnet", "0.0.0.0", nullptr, v4_refused},
      {"broadcast address", "bacnet", "255.255.255.255", nullptr, v4_refused},
      {"::", "bacnet", "::", nullptr, v6_refused},
      {"IPv6 multicast", "bacnet", "[ff02::1]", nullptr, v6_refused},
  };
  for (const auto& c : cases) EXPECT_EQ(w.open(c.protocol, c.host, c.port), c.text) << c.why;
  // 65536 does not fit a 16-bit port, so the arguments themselves are refused. Only the start of
  // the message is compared; rfind with position 0 looks nowhere else.
  EXPECT_EQ(w.answer("kl_live_net_open", {{"protocol", "bacnet"}, {"host", "127.0.0.1"}, {"port", 65536}})
                .rfind("invalid args `port`", 0),
            0u);
  EXPECT_EQ(w.dialogs(), 0u);
  // The first socket of a world gets id 1, so its absence shows that none of the refused opens
  // left an entry.
  EXPECT_FALSE(w.sockets.find_device_socket(1));
}

// A mapped address keeps its IPv6 form as the destination, although it is classed by the IPv4
// address inside. For broadcast the given port 80 is dropped and 47808 is used.
TEST(DeviceOpen, UdpDestinationsAndDefaultPort) {
  DeviceSocketsWorld w;
  struct Case {
    const char* why;
    std::string host;
    Json port;
    std::string destination;
    bool discovery;
  } cases[] = {
      {"null port gives 47808", "127.0.0.1", nullptr, "127.0.0.1:47808", false},
      {"brackets and blanks", " [127.0.0.1] ", 47809, "127.0.0.1:47809", false},
      {"IPv4-mapped private", "::ffff:10.0.0.1", nullptr, "[::ffff:10.0.0.1]:47808", false},
      {"IPv6 loopback", "[::1]", 5000, "[::1]:5000", false},
      {"broadcast ignores the port", " BroadCast ", 80, "255.255.255.255:47808", true},
  };
  std::uint32_t last = 0;
  for (const auto& c : cases) {
    auto id = w.call("kl_live_net_open", {{"protocol", "bacnet"}, {"host", c.host}, {"port", c.port}});
    ASSERT_EQ(id.kind(), RecordedReply::Kind::json) << c.why << ": " << id.text();
    auto n = id.json().get<std::uint32_t>();
    // Each socket is closed before the next is opened, so this also shows that a freed id is not
    // given out again.
    EXPECT_GT(n, last) << c.why;
    last = n;
    auto s = w.sockets.find_device_socket(n);
    ASSERT_TRUE(s) << c.why;
    EXPECT_EQ((*s)->destination->text(), c.destination) << c.why;
    EXPECT_EQ((*s)->discovery, c.discovery) << c.why;
    EXPECT_EQ(w.answer("kl_live_net_close", {{"id", n}}), "true") << c.why;
  }
  EXPECT_EQ(w.dialogs(), 0u);
}

// A refusal is not remembered, so the second open of the same host asks again. Consent is
// remembered, under the normalised host, so brackets and blanks around it make no difference.
TEST(DeviceOpen, APublicAddressAsksOnceAndIsRemembered) {
  DeviceSocketsWorld w;
  w.app.script_messages({false});
  EXPECT_EQ(w.open("bacnet", "203.0.113.7"), refused_consent) << "Cancel, or the panel closed";
  ASSERT_EQ(w.dialogs(), 1u);
  auto panel = w.app.shown_messages().front();
  EXPECT_EQ(panel.title, "Connect to a device?");
  EXPECT_EQ(panel.named, (std::vector<std::string>{"Connect", "Cancel"}));
  // The host as typed comes first and the address it stands for in parentheses. They are the same
  // here and differ for a name.
  EXPECT_EQ(panel.message,
            "Connect to 203.0.113.7 (203.0.113.7) with BACnet/IP?\n\nThis device is not on this computer or a private "
            "network. Studio only reads from it and never writes to it.");
  EXPECT_FALSE(w.sockets.find_device_socket(1)) << "a refusal opens nothing";

  w.app.script_messages({true});
  // The id is 1 because the refused open before it used none up.
  EXPECT_EQ(w.open("bacnet", "203.0.113.7"), "1") << "Connect";
  EXPECT_EQ(w.dialogs(), 2u);
  EXPECT_EQ(w.open("bacnet", " [203.0.113.7] "), "2") << "the same host, normalised, is not asked again";
  EXPECT_EQ(w.dialogs(), 2u);
  EXPECT_EQ(w.open("bacnet", "127.0.0.1"), "3");
  EXPECT_EQ(w.dialogs(), 2u) << "loopback never asks";
}

// Fifty opens ask, one after the other, and nobody answers: every panel is open, far more
// than the device sockets' share has places, while the share still opens other sockets.
// Answered in an order of their own, each answer reaches the open that asked it: an allowed
// one connects to its own host.
TEST(DeviceOpen, OpenConsentPanelsHoldNoThreadAndEachAnswerReachesItsOwnOpen) {
  DeviceSocketsWorld w;
  w.app.hold_messages = true;
  constexpr std::size_t opens = 50;
  // With fewer opens than places in the share, panels that each held a thread would go unnoticed.
  static_assert(opens > kl::device_socket_share.threads);
  std::vector<kl::RecordedReply> replies;
  // Open i asks for 203.0.113.(i + 1), so the last number in a panel's text leads back to the open
  // that asked.
  auto host = [](std::size_t i) { return "203.0.113." + std::to_string(i + 1); };
  for (std::size_t i = 0; i < opens; ++i) {
    auto [answer, reply] = kl::recorded_answer();
    kl::Json args = {{"protocol", "bacnet"}, {"host", host(i)}, {"port", nullptr}};
    ASSERT_TRUE(w.table.dispatch({"kl_live_net_open", "main", args, {}, answer}));
    replies.push_back(reply);
    // Waits up to 60 seconds for this open's panel before starting the next one. That keeps the
    // opens from crowding the share all at once, and an early reply ends the wait and fails below.
    for (int k = 0; k < 6000 && w.app.held_messages().size() <= i && !reply.wait_for(0); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(reply.wait_for(0)) << host(i) << ": " << reply.text();
  }
  const auto panels = w.app.held_messages();
  ASSERT_EQ(panels.size(), opens) << "an open waits for its panel on a pool thread";
  const std::string id = w.open("bacnet", "127.0.0.1");
  EXPECT_EQ(id, "1") << "the share is held by the open panels";
  // Gives the place back, so that the later steps start with no open socket.
  EXPECT_EQ(w.answer("kl_live_net_close", {{"id", 1}}), "true");

  std::set<std::size_t> unanswered;
  for (std::size_t i = 0; i < opens; ++i) unanswered.insert(i);
  for (std::size_t k = 0; k < opens; ++k) {
    // 17 and 50 have no common factor, so the steps 0, 17, 34, 1, 18 and so on reach each of the
    // 50 panels exactly once, in an order unlike the one they were opened in.
    const std::size_t panel = (k * 17) % opens;
    const std::string& text = panels[panel].message;
    const std::string asked = text.substr(11, text.find(' ', 11) - 11);  // "Connect to <host> (..."
    const std::size_t open = std::stoul(asked.substr(asked.rfind('.') + 1)) - 1;
    ASSERT_EQ(asked, host(open));
    // Open 7 is odd and is refused, open 8 is allowed. Mixed answers show up when one reaches the
    // wrong open.
    const bool allow = open % 2 == 0;
    w.app.answer_held(panel, allow);
    // Up to 6000 waits of 10 ms, with a drain of the app after each one that ends without a reply.
    for (int i = 0; i < 6000 && !replies[open].wait_for(10); ++i) w.app.drain();
    if (allow) {
      ASSERT_EQ(replies[open].kind(), kl::RecordedReply::Kind::json) << replies[open].text();
      auto n = std::stoul(replies[open].text());
      auto s = w.sockets.find_device_socket(std::uint32_t(n));
      ASSERT_TRUE(s) << asked;
      EXPECT_EQ((*s)->destination->text(), asked + ":47808");
      // 25 opens are allowed but only 8 sockets may be open at a time, so each is closed before
      // the next answer.
      EXPECT_EQ(w.answer("kl_live_net_close", {{"id", n}}), "true");
    } else {
      EXPECT_EQ(replies[open].text(), refused_consent) << asked;
    }
    unanswered.erase(open);
    // After each answer, the opens still waiting must have no reply of any kind.
    for (std::size_t other : unanswered) EXPECT_EQ(replies[other].kind(), kl::RecordedReply::Kind::none) << host(other);
  }
}

TEST(DeviceOpen, ConsentTextShowsEightyPrintableCharactersOfTheHost) {
  DeviceSocketsWorld w;
  w.app.script_messages({false, false});
  // Leading brackets and blanks are dropped by the host rule but written by the page.
  const std::string host = "\t" + std::string(90, '[') + "203.0.113.7\n";
  EXPECT_EQ(w.open("bacnet", host), refused_consent);
  EXPECT_EQ(w.open("mqtt", "\v[2001:db8::1]", 1883), refused_consent);
  auto panels = w.app.shown_messages();
  ASSERT_EQ(panels.size(), 2u);
  // Only the first line is compared. It would end too early if a line break from the host got into
  // the text.
  EXPECT_EQ(panels[0].message.substr(0, panels[0].message.find('\n')),
            "Connect to " + std::string(80, '[') + " (203.0.113.7) with BACnet/IP?");
  EXPECT_EQ(panels[1].message.substr(0, panels[1].message.find('\n')),
            "Connect to [2001:db8::1] (2001:db8::1) with MQTT?");
}

// The broadcast socket counts towards the limit of 8 like any other. A refused open uses up no id:
// after the two refusals and one close, the next open gets 9.
TEST(DeviceOpen, TheNinthOpenIsRefusedAndLeavesNothing) {
  DeviceSocketsWorld w;
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(w.open("bacnet", "127.0.0.1"), std::to_string(i));
  EXPECT_EQ(w.open("bacnet", "127.0.0.1"), "at most 8 device connections at a time: close one first");
  EXPECT_EQ(w.open("bacnet", "broadcast"), "at most 8 device connections at a time: close one first");
  EXPECT_FALSE(w.sockets.find_device_socket(9));
  EXPECT_EQ(w.answer("kl_live_net_close", {{"id", 3}}), "true");
  // Closing an id that is not open answers false and is no error, so the page may close twice.
  EXPECT_EQ(w.answer("kl_live_net_close", {{"id", 3}}), "false") << "a second close";
  EXPECT_EQ(w.answer("kl_live_net_close", {{"id", 77}}), "false") << "an unknown id";
  EXPECT_EQ(w.open("bacnet", "127.0.0.1"), "9") << "a new, higher id";
  // A single byte is no BACnet packet either, but the missing connection is what gets reported, so
  // the id is looked up before the gate judges the bytes.
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", 3}, {"bytes", {1}}}), "no such connection (it was closed)");
  EXPECT_EQ(w.answer("kl_live_net_recv", {{"id", 3}}), "no such connection (it was closed)");
}

}  // namespace
}  // namespace kl
