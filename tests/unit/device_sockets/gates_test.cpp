// The send gates of the device sockets: the rules as tables, and frames that independent
// encoders made (pymodbus for Modbus, the npm bacstack client for BACnet/IP).
#include <gtest/gtest.h>

#include <memory>

#include "device_sockets/gates.hpp"
#include "support/peers.hpp"

namespace kl {
namespace {

using kltest::from_hex;

// Each table row feeds one hand-written hex frame to modbus_gate, mqtt_gate or bacnet_gate and
// compares the returned Refusal with the expected one. An empty Refusal lets the frame out, and
// otherwise it holds the exact text of the rule that stopped it. Since that text is compared, a
// row that breaks two rules also fixes which rule is judged first. The last two tests put frames
// made by other encoders through the Modbus and BACnet gates against the same texts. No socket is
// opened here.
struct Case {
  const char* why;
  const char* hex;
  Refusal expected;
};

// The function is judged before the read length: the write multiple registers row has a matching
// length field of 11, not 6, and still gets this text.
constexpr std::string_view four_reads =
    "only the four Modbus reads (functions 1 to 4) are sent: Studio never writes to a device";
constexpr std::string_view who_is_and_read = "only Who-Is and ReadProperty are sent: Studio never writes to a device";
// Given to a read whose length field matches the frame but is not 6.
constexpr std::string_view read_length =
    "a read request's length field is exactly 6 (unit, function, address and count)";
// Takes the place of who_is_and_read when the discovery flag is set, whatever the refused service
// was.
constexpr std::string_view discovery_only = "only Who-Is goes out on the discovery broadcast";

// The length field counts the bytes after itself, so a frame must hold 6 more than it says. The
// first row says 6 and has 12 bytes. The row of length 18 has 24 bytes, which match, so only the
// fixed length of a read stops the write request that fills its second half.
TEST(ModbusGate, PassesTheFourReadsOnly) {
  const Case cases[] = {
      {"read holding registers, length 6", "000100000006010300000002", std::nullopt},
      {"read coils", "000100000006010100000008", std::nullopt},
      {"read input registers", "000100000006010400000001", std::nullopt},
      {"read discrete inputs", "000100000006010200000008", std::nullopt},
      // A read is exactly six bytes long: one more, one fewer, or a write riding in its data.
      {"read coils at length 7", "00010000000701010000000800", read_length},
      {"read discrete inputs at length 7", "00010000000701020000000800", read_length},
      {"read holding registers at length 7", "00010000000701030000000200", read_length},
      {"read input registers at length 7", "00010000000701040000000100", read_length},
      {"read holding registers at length 5", "0001000000050103000000", read_length},
      {"a write register frame inside a read of length 18", "000100000012010300000002000200000006010600010007",
       read_length},
      {"write single register", "000100000006010600010007", four_reads},
      {"write multiple registers", "00010000000b0110000000020400010002", four_reads},
      {"function 0", "000100000006010000000002", four_reads},
      {"length field 5 in 12 bytes", "000100000005010300000002", "the length field does not match the frame"},
      {"length field 1", "0001000000010103", "the length field does not match the frame"},
      {"7 bytes", "00010000000101", "not a Modbus TCP frame"},
      {"protocol id 1", "000100010006010300000002", "protocol id is not 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(modbus_gate(from_hex(c.hex)), c.expected) << c.why;
  // A Modbus TCP frame has at most 260 bytes. These zeros also carry a length field of 0, yet the
  // size text is expected, so the size is judged before any field.
  EXPECT_EQ(modbus_gate(Bytes(261, 0)), "not a Modbus TCP frame") << "261 bytes";
}

// A CONNECT with protocol level 4, clean session, user name "u" and password "p".
constexpr const char* connect_311 =
    "1013"
    "00044d51545404c2003c"
    "0001"
    "63"
    "0001"
    "75"
    "0001"
    "70";

// A buffer may hold several packets, and each must pass: a PINGREQ in front does not carry a
// PUBLISH through. The length rows differ in where the bytes stop. A length that says "more
// follows" at the end of the buffer is cut off, while a fourth length byte that still says so is
// bad in itself.
TEST(MqttGate, LetsASubscriberThroughAndNeverAPublisher) {
  const Case cases[] = {
      {"CONNECT 3.1.1 with user and password", connect_311, std::nullopt},
      {"CONNECT with a will",
       "100f"
       "00044d51545404060000"
       "000163"
       "0000",
       "CONNECT with a will message is refused: a will is a publish, and Studio never publishes"},
      {"CONNECT of MQTT 5",
       "100c"
       "00044d51545405020000"
       "0000",
       "CONNECT must be MQTT 3.1.1"},
      {"CONNECT too short",
       "1009"
       "00044d515454040200",
       "CONNECT must be MQTT 3.1.1"},
      {"CONNECT reserved flag",
       "100c"
       "00044d51545404030000"
       "0000",
       "CONNECT reserved flag is set"},
      {"CONNECT header flags",
       "110c"
       "00044d51545404020000"
       "0000",
       "bad flags in the packet header"},
      {"SUBSCRIBE then PINGREQ",
       "8206000100012300"
       "c000",
       std::nullopt},
      {"SUBSCRIBE with header flags 0", "8006000100012300", "bad flags in the packet header"},
      {"UNSUBSCRIBE", "a2050001000123", std::nullopt},
      {"PUBACK", "40020001", std::nullopt},
      {"PUBACK with flags", "42020001", "bad flags in the packet header"},
      {"DISCONNECT", "e000", std::nullopt},
      {"PUBLISH after a PINGREQ",
       "c000"
       "30030001"
       "41",
       "PUBLISH is never sent: Studio only reads"},
      {"PUBREC", "50020001", "not a packet a subscriber sends"},
      {"PUBCOMP", "70020001", "not a packet a subscriber sends"},
      {"type 0", "0000", "not a packet a subscriber sends"},
      {"ends inside the packet", "82060001000123", "cut-off packet"},
      {"ends inside the length", "c0", "cut-off packet"},
      {"ends inside a long length", "8280", "cut-off packet"},
      {"fourth length byte goes on", "c080808080", "bad remaining length"},
      {"empty", "", "nothing to send, or too much"},
  };
  for (const auto& c : cases) EXPECT_EQ(mqtt_gate(from_hex(c.hex)), c.expected) << c.why;
}

// Each length byte gives seven bits, lowest first, and its top bit says that another follows. For
// the SUBSCRIBE below, c8 01 is 72 + 1 * 128 = 200.
TEST(MqttGate, ReadsARemainingLengthOfFourBytes) {
  // A PINGREQ claiming 268,435,455 bytes is read whole, and found cut off.
  EXPECT_EQ(mqtt_gate(from_hex("c0ffffff7f")), "cut-off packet");
  // A SUBSCRIBE of 200 bytes needs two length bytes.
  Bytes sub = from_hex(
      "82c801"
      "0001");
  // These two bytes are the topic's length, 195. With the packet id (2), this length (2), the
  // topic (195) and the final byte for the requested QoS (1), the body comes to exactly 200.
  sub.push_back(0);
  sub.push_back(195);
  sub.insert(sub.end(), 195, 'a');
  // Without this QoS byte the body would have 199 bytes and the packet would be cut off.
  sub.push_back(0);
  EXPECT_EQ(mqtt_gate(sub), std::nullopt);
}

// The discovery flag is part of the input because the same ReadProperty passes on a device's
// socket and is refused on the broadcast one.
struct BacnetCase {
  const char* why;
  const char* hex;
  bool discovery;
  Refusal expected;
};

// The BVLC length covers the whole packet, header included. The APDU has no fixed place: the
// NPDU's control byte tells which address fields come first. In the row with DNET, four more bytes
// stand before 10 08. The kind of APDU must be read before its service, since 8 means Who-Is only
// in an unconfirmed request and 12 means ReadProperty only in a confirmed one.
TEST(BacnetGate, PassesWhoIsAndReadPropertyOnly) {
  const BacnetCase cases[] = {
      {"Who-Is broadcast on discovery", "810b000801001008", true, std::nullopt},
      {"Who-Is unicast", "810a000801001008", false, std::nullopt},
      {"ReadProperty", "810a001101040275000c0c0200ad0d191c", false, std::nullopt},
      {"ReadProperty on discovery", "810a001101040275000c0c0200ad0d191c", true, discovery_only},
      {"segmented ReadProperty", "810a0012 0104 08750001 0c0c0200ad0d191c", false, "segmented requests are not sent"},
      {"WriteProperty", "810a000c01040275010f0c00", false, who_is_and_read},
      {"confirmed WriteProperty whose second APDU byte is 8", "810a001601040008010f0c0200000119553e4400003f", false,
       who_is_and_read},
      {"I-Am (unconfirmed, not Who-Is)", "810a000a 0100 1000 c400", false, who_is_and_read},
      // Group 12 sits where a confirmed request's service choice does: ReadProperty's 12.
      {"unconfirmed WriteGroup to group 12", "810a0015 0100 100a090c19082e0901443f8000002f", false, who_is_and_read},
      {"Forwarded-NPDU", "8104000801001008", false, "only original unicast and broadcast messages are sent"},
      {"BVLC length one past the packet", "810a000901001008", false, "not BACnet/IP (BVLC header)"},
      {"BVLC length one short of the packet", "810a000701001008", false, "not BACnet/IP (BVLC header)"},
      {"not 0x81", "820a000801001008", false, "not BACnet/IP (BVLC header)"},
      {"7 bytes", "810a0007010010", false, "not a BACnet/IP packet"},
      {"NPDU version 2", "810a000802001008", false, "unknown NPDU version"},
      {"network-layer message", "810a000801801008", false, "network-layer messages are never sent"},
      {"destination present: DNET, DLEN 0, hop count", "810a000c0120ffff00ff1008", false, std::nullopt},
      {"destination, 8 bytes", "810a000801201008", false, "cut-off NPDU"},
      {"source with SLEN past the end", "810a0008 0108 0001", false, "cut-off NPDU"},
      {"DADR past the end", "810a000a012000010a00", false, "no application data"},
      {"no APDU after a source field", "810a0009 0108 000100", false, "no application data"},
  };
  for (const auto& c : cases) {
    // The blanks in some rows only group the bytes for the reader, so they are taken out of a copy
    // before decoding.
    std::string hex = c.hex;
    std::erase(hex, ' ');
    EXPECT_EQ(bacnet_gate(from_hex(hex), c.discovery), c.expected) << c.why;
  }
}

// The 1-byte rows carry an empty source field because the packet would otherwise have only 7 bytes
// and be refused as too short, before any APDU rule was reached.
TEST(BacnetGate, ShortApdusAreRefusedWithoutReadingPastThePacket) {
  // APDUs of 1 to 3 bytes: each rule reads only bytes the packet holds. Each packet sits
  // in a buffer of its exact size, so a read past its end trips the address sanitizer.
  const BacnetCase cases[] = {
      {"1-byte unconfirmed (after a source field)", "810a000a 0108 0000 00 10", false, who_is_and_read},
      {"1-byte unconfirmed on discovery", "810a000a 0108 0000 00 10", true, discovery_only},
      {"2-byte confirmed", "810a0008 0100 0005", false, who_is_and_read},
      {"3-byte confirmed", "810a0009 0100 000501", false, who_is_and_read},
      {"3-byte confirmed on discovery", "810a0009 0100 000501", true, discovery_only},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    auto packet = from_hex(hex);
    // A vector may own more memory than its size, and a read into that spare room could go
    // unnoticed. This block ends right after the packet's last byte.
    auto exact = std::make_unique<std::uint8_t[]>(packet.size());
    std::copy(packet.begin(), packet.end(), exact.get());
    EXPECT_EQ(bacnet_gate(std::span(exact.get(), packet.size()), c.discovery), c.expected) << c.why;
  }
}

// The script's order is part of this test: four reads first, then four writes.
TEST(IndependentEncoders, PymodbusReadsPassAndWritesAreRefused) {
  auto frames =
      kltest::hex_lines("/usr/bin/python3 " + kltest::source_path("tests/unit/device_sockets/modbus_frames.py"));
  // An assertion, not an expectation, because the loops below index all eight frames.
  ASSERT_EQ(frames.size(), 8u) << "pymodbus made no frames";
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(modbus_gate(frames[i]), std::nullopt) << "read " << i;
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(modbus_gate(frames[i]), four_reads) << "write " << i;
}

// The script must print Who-Is, ReadProperty and WriteProperty in that order, as the indexes below
// rely on it.
TEST(IndependentEncoders, BacstackWhoIsAndReadPropertyPassWritePropertyDoesNot) {
  // A missing npm package fails the test instead of skipping it.
  ASSERT_EQ(kltest::npm_tools_missing({"bacstack"}), "");
  auto frames = kltest::hex_lines("node " + kltest::source_path("tests/unit/device_sockets/bacnet_frames.cjs"));
  ASSERT_EQ(frames.size(), 3u) << "bacstack made no packets";
  EXPECT_EQ(bacnet_gate(frames[0], true), std::nullopt) << "Who-Is on discovery";
  EXPECT_EQ(bacnet_gate(frames[0], false), std::nullopt) << "Who-Is";
  EXPECT_EQ(bacnet_gate(frames[1], false), std::nullopt) << "ReadProperty";
  // The same bytes passed one line up; only the discovery flag differs.
  EXPECT_EQ(bacnet_gate(frames[1], true), discovery_only) << "ReadProperty on discovery";
  EXPECT_EQ(bacnet_gate(frames[2], false), who_is_and_read) << "WriteProperty";
}

}  // namespace
}  // namespace kl
