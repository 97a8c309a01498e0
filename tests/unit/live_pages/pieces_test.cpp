// The pure pieces of the pages' live side: records and batches, the join addresses, the gate
// and the view header.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "live_pages/addresses.hpp"
#include "live_pages/gates.hpp"
#include "live_pages/records.hpp"

namespace kl {
namespace {

// Declared ahead of its body because close_hex below already calls it.
std::string hex(const Bytes& b);

// A close record: its header, then the JSON body.
std::string close_hex(const std::string& json) {
  // Kind 2, then the body's length as four bytes, highest first. Only the lowest length byte is
  // filled in, so the JSON given here must stay under 256 bytes.
  Bytes head{2, 0, 0, 0, std::uint8_t(json.size())};
  return hex(head) + hex(to_bytes(json));
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half of the byte first, so 0x1a comes out as "1a".
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Holds the record layout still: one kind byte, four length bytes with the highest first, then the
// body. "AB" as a message is 01, 00000002, 4142; an empty message is still a record of five bytes.
TEST(TransportRecords, Table) {
  struct Row {
    TransportEvent event;
    std::string bytes;  // hex of the record, or the text of a close body after its 5 bytes
    // What write_transport_event returns: false for a close record, after which the transport has
    // nothing more to say.
    bool goes_on;
  };
  const Row rows[] = {
      {TransportOpen{}, "0000000000", true},
      {TransportMessage{to_bytes("AB")}, "01000000024142", true},
      {TransportMessage{}, "0100000000", true},
      {TransportClose{"gone", 0}, close_hex(R"({"code":0,"reason":"gone"})"), false},
      {TransportClose{"bye", 4000}, close_hex(R"({"code":4000,"reason":"bye"})"), false},
      {TransportClose{"", 1005}, close_hex(R"({"code":1005,"reason":""})"), false},
      // A reason with a quote and a control character is escaped as JSON; bytes that are not
      // UTF-8 become replacement characters instead of failing the record.
      {TransportClose{"a\"\n", 0}, close_hex(R"({"code":0,"reason":"a\"\n"})"), false},
      {TransportClose{"\xff", 0}, close_hex("{\"code\":0,\"reason\":\"\xef\xbf\xbd\"}"), false},
  };
  // The answer to a receive on an unknown transport, byte for byte.
  EXPECT_EQ(close_hex(R"({"code":0,"reason":"gone"})").substr(0, 10), "020000001a");
  for (const auto& r : rows) {
    // Starting from a byte that is no part of a record shows that the writer leaves earlier
    // content in place, as several records share one answer.
    Bytes out{0x7f};  // records append
    EXPECT_EQ(write_transport_event(out, r.event), r.goes_on);
    EXPECT_EQ(hex(out), "7f" + r.bytes);
  }
}

// A batch is a run of messages, each with a four-byte length before it, highest byte first. In the
// second row length 2 gives "AB", length 0 gives an empty message, and the one byte left is too
// short to be a length, so the walk ends there.
TEST(SendBatches, Table) {
  struct Row {
    Bytes batch;
    std::vector<std::string> messages;
    // False only when a length announces more bytes than follow; a tail of fewer than four bytes
    // still counts as whole.
    bool whole;
  };
  // The last row goes through make_batch and back. Its 70000 bytes are 0x00011170, so the length
  // needs three of its four bytes and a wrong byte order or a 16-bit length would show.
  const Row rows[] = {
      {{}, {}, true},
      {{0, 0, 0, 2, 'A', 'B', 0, 0, 0, 0, 1}, {"AB", ""}, true},  // an empty message; one stray byte ignored
      {{0, 0, 0, 5, 'a', 'b', 'c'}, {}, false},                   // announces 5, 3 follow
      {{0, 0, 0, 1, 'x', 0, 0, 0, 9, 'y'}, {"x"}, false},         // the first went before the fault
      {{0, 0, 0}, {}, true},
      {make_batch({to_bytes("one"), to_bytes(""), Bytes(70000, 'z')}), {"one", "", std::string(70000, 'z')}, true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> seen;
    // The visitor runs during the walk, once for each complete message, and copies the view it
    // gets so the messages can be compared afterwards.
    const bool whole = walk_batch({reinterpret_cast<const char*>(r.batch.data()), r.batch.size()},
                                  [&](std::string_view m) { seen.emplace_back(m); });
    EXPECT_EQ(whole, r.whole) << hex(r.batch);
    // Compared for broken batches too: messages before the fault have already been handed over and
    // are not taken back.
    EXPECT_EQ(seen, r.messages) << hex(r.batch);
  }
}

// The accepted form is narrow: "ws", a host, a port that must be written out and lie in 1 to
// 65535, and exactly "/live" with no slash or query after it.
TEST(LanLiveAddresses, Table) {
  struct Row {
    const char* url;
    bool accepted;
  };
  // The overflowing port is 2^64 + 1, which would wrap to the valid port 1 in 64-bit arithmetic,
  // so it tells a real overflow check from a range check made too late.
  const Row rows[] = {
      {"ws://192.168.1.20:8000/live", true},
      {"ws://host-a.local:8000/live", true},
      {"ws://[fe80::1]:8000/live", true},
      {"ws://host:+80/live", true},
      {"ws://h:1/live", true},
      {"ws://h:65535/live", true},
      {"ws://host:0/live", false},
      {"ws://host:65536/live", false},
      {"ws://host:18446744073709551617/live", false},  // overflows
      {"ws://host:-80/live", false},
      {"ws://host:+/live", false},
      {"ws://host: 80/live", false},
      {"ws://host/live", false},
      {"ws://a_b:80/live", false},
      {"ws://host:80/live/", false},
      {"ws://host:80", false},
      {"ws://:80/live", false},
      {"wss://host:80/live", false},
      {"ws://host:80/live?x", false},
      {"ws://[1.2.3.4]:80/live", false},       // brackets hold IPv6 only
      {"ws://[fe80::1%eth0]:80/live", false},  // no zone
      {"ws://[fe80::1:80/live", false},
      {"ws://a.b@c:80/live", false},
      {"ws://1234567890123456789012345678901234567890123456789012345678901234:1/live", true},  // 64
      {"ws://12345678901234567890123456789012345678901234567890123456789012345:1/live", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_lan_live_url(r.url), r.accepted) << r.url;
}

// The address must agree with the site's base in scheme, host and port: "https" pairs with "wss"
// and "http" with "ws". The role must be the one asked for, and the code exactly eight characters
// of the allowed set.
TEST(RelayAddresses, Table) {
  struct Row {
    const char* url;
    // The site's own address. One that is empty or not http(s) matches no relay address at all.
    const char* base;
    const char* role;
    bool accepted;
  };
  // The host is compared whole, so a longer name that merely begins with the site's is refused.
  const Row rows[] = {
      {"wss://site.example/live/relay/join/0123ABCD", "https://site.example", "join", true},
      {"wss://site.example/live/relay/host/ZYXWVTSR", "https://site.example", "host", true},
      {"ws://127.0.0.1:8123/live/relay/join/0123ABCD", "http://127.0.0.1:8123", "join", true},
      {"wss://site.example/live/relay/host/0123ABCD", "https://site.example", "join", false},  // role
      {"wss://site.example/live/relay/join/0123abcd", "https://site.example", "join", false},  // case
      {"wss://site.example/live/relay/join/0123ABCU", "https://site.example", "join", false},  // U
      {"wss://site.example/live/relay/join/0123ABCI", "https://site.example", "join", false},  // I
      {"wss://site.example/live/relay/join/0123ABC", "https://site.example", "join", false},
      {"wss://site.example/live/relay/join/0123ABCDE", "https://site.example", "join", false},
      {"wss://site.example/live/relay/join/0123ABCD/", "https://site.example", "join", false},
      {"wss://site.example/live/relay/join/0123ABCD?x", "https://site.example", "join", false},
      {"ws://site.example/live/relay/join/0123ABCD", "https://site.example", "join", false},
      {"wss://site.example.evil/live/relay/join/0123ABCD", "https://site.example", "join", false},
      {"wss://other.example/live/relay/join/0123ABCD", "https://site.example", "join", false},
      {"wss://site.example/live/relay/join/0123ABCD", "ftp://site.example", "join", false},
      {"wss://site.example/live/relay/join/0123ABCD", "", "join", false},
  };
  for (const auto& r : rows) EXPECT_EQ(check_relay_url(r.url, r.base, r.role), r.accepted) << r.url << " " << r.base;
}

// One leading plus and leading zeros are accepted; blanks, a minus and a hex prefix are not. The
// largest 64-bit value is read, and one more gives no value instead of wrapping to 0.
TEST(LiveIds, PlainDecimal) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> n;
  };
  const Row rows[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"0x7", std::nullopt},
      {"++7", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(plain_decimal(r.text), r.n) << r.text;
}

// The suite check comes first, so outside the suite even a good label gets "off". After that a
// label needs the exact lower-case prefix "app-", or must be "main" where the hub is allowed; that
// flag opens the gate to no other label.
TEST(LiveWindowGate, Table) {
  struct Row {
    bool suite;
    const char* label;
    bool hub_allowed;
    const char* answer;  // the label, or the refusal
  };
  const Row rows[] = {
      {true, "app-halvoric-1", false, "app-halvoric-1"},
      {true, "app-", false, "app-"},
      {true, "app", false, "not_allowed: app windows only"},
      {true, "main", false, "not_allowed: app windows only"},
      {true, "main", true, "main"},
      {true, "popup-1", true, "not_allowed: app windows only"},
      {true, "account", false, "not_allowed: app windows only"},
      {true, "App-x-1", false, "not_allowed: app windows only"},
      {false, "app-halvoric-1", false, "off: not the suite"},
      {false, "main", true, "off: not the suite"},
  };
  for (const auto& r : rows) {
    auto got = live_window_gate(r.suite, r.label, r.hub_allowed);
    // Label and refusal are both text, so one column serves for either outcome.
    EXPECT_EQ(got ? *got : got.error(), r.answer) << r.label;
  }
}

// Tab and printable ASCII are read as they stand. A single other byte, such as a newline, 0x7f or
// part of a UTF-8 sequence, makes the whole value unreadable; it is not trimmed or repaired.
TEST(LiveViewHeader, Table) {
  struct Row {
    std::optional<std::string> sent;
    std::optional<std::string> read;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt}, {"view-1", "view-1"},   {"", ""},
      {"a\tb ~", "a\tb ~"},         {"%41", "%41"},  // not percent-decoded
      {"a\nb", std::nullopt},       {"\x7f", std::nullopt}, {"\xc3\xa9", std::nullopt},
  };
  for (const auto& r : rows) {
    Headers h;
    // Left unset for the first row, which keeps a missing header (no value) apart from an empty
    // one (an empty string).
    if (r.sent) h.set("X-KL-View", *r.sent);
    EXPECT_EQ(live_view_header(h), r.read);
  }
}

}  // namespace
}  // namespace kl
