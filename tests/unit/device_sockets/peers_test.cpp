// Device sockets against real peers on 127.0.0.1, started and stopped by the test: the
// mosquitto broker with its command-line clients, and a pymodbus TCP server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device_sockets/device_sockets_world.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

// Drives MQTT and Modbus device sockets through the net commands against a real broker and a real
// server, and compares the exact bytes and error texts that come back. Each test picks a free
// port, starts its peer, retries the open until the peer listens, then alternates sends with
// `receive_until`. Both tests also send a message that would write, expect its refusal, and go on
// using the same socket.
std::uint16_t free_port() {
  // Port 0 lets the system pick. The listener closes on return, which frees the number for the
  // peer; a failed listen gives 0.
  auto s = net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), 0}, 1);
  return s ? s->local_address()->port : 0;
}

// Needles must be ASCII: where char is signed, a needle byte above 127 is negative and equals no
// haystack byte.
bool contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Receives until `done` holds for what came in all, or the device answers an error.
template <class F>
Bytes receive_until(DeviceSocketsWorld& w, std::uint32_t id, F done) {
  Bytes all;
  eventually([&] {
    auto r = w.call("kl_live_net_recv", {{"id", id}, {"waitMs", 200}});
    // An error ends the wait; the caller gets the bytes so far, and its comparison shows what is
    // short.
    if (r.kind() != RecordedReply::Kind::json) return true;
    for (auto b : r.json()) all.push_back(b.get<std::uint8_t>());
    return done(all);
  });
  return all;
}

// Opens a socket once the peer listens.
std::uint32_t open_when_listening(DeviceSocketsWorld& w, const char* protocol, std::uint16_t port) {
  std::string id;
  // An answer of digits alone is an id; an error text has other characters, so the open is tried
  // again while the peer starts.
  eventually(
      [&] { return (id = w.open(protocol, "127.0.0.1", port)).find_first_not_of("0123456789") == std::string::npos; });
  // ASSERT needs a void function, so this only records the failure; `stoul` then throws on a text
  // that starts with no number.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  return std::uint32_t(std::stoul(id));
}

TEST(DevicePeers, MqttSubscriberOnMosquitto) {
  DeviceSocketsWorld w;
  test::TempFolder dir;
  const auto port = free_port();
  auto conf = dir.write("mosquitto.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n" +
                                              "persistence false\nlog_dest none\n");
  Peer broker("mosquitto -c " + conf.string());
  const auto id = open_when_listening(w, "mqtt", port);
  const std::string p = " -h 127.0.0.1 -p " + std::to_string(port);

  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes("100e00044d515454040200 3c 0002 6b6c")}}),
            "null");
  auto connack = receive_until(w, id, [](const Bytes& b) { return b.size() >= 4; });
  EXPECT_EQ(connack, from_hex("20020000")) << "CONNACK, session accepted";

  // SUBSCRIBE to plant/# at QoS 0 and a PINGREQ in one send.
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes("820c0001 0007 706c616e742f23 00 c000")}}),
            "null");
  auto acks = receive_until(w, id, [](const Bytes& b) { return b.size() >= 7; });
  EXPECT_EQ(acks, from_hex("9003000100d000")) << "SUBACK granting QoS 0, then PINGRESP";

  // The SUBACK has been read, so the broker already forwards this topic; an unretained message
  // published sooner would be missed.
  run_output("mosquitto_pub" + p + " -t plant/temp -m 21.5");
  // The payload ends a PUBLISH, so seeing it means the packet is complete: 0x10 = 16 bytes, 2 + 10
  // for the topic and 4 for 21.5.
  auto message = receive_until(w, id, [](const Bytes& b) { return contains(b, "21.5"); });
  EXPECT_EQ(message, from_hex("3010000a706c616e742f74656d7032312e35")) << "the PUBLISH of plant/temp";

  // A watcher of every topic: it must see the marker sent after the refused PUBLISH, and
  // never the refused one.
  auto seen = dir / "seen.txt";
  Peer watcher("mosquitto_sub" + p + " -t '#' -v > " + seen.string());
  // The watcher subscribes in its own time and misses what was sent before, so the marker is
  // published again until one shows up.
  ASSERT_TRUE(eventually([&] {
    run_output("mosquitto_pub" + p + " -t ready/x -m 1");
    return test::read_text(seen).find("ready/x") != std::string::npos;
  }));
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes("3009 0005 706c616e74 6f6666")}}),
            "PUBLISH is never sent: Studio only reads");
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes("c000")}}), "null")
      << "the socket stays open after a refusal";
  run_output("mosquitto_pub" + p + " -t after/x -m 1");
  ASSERT_TRUE(eventually([&] { return test::read_text(seen).find("after/x") != std::string::npos; }));
  EXPECT_EQ(test::read_text(seen).find("plant off"), std::string::npos) << test::read_text(seen);
  watcher.stop();

  broker.stop();
  std::string closed;
  // The PINGRESP may still be unread, so receives go on until one answers an error; `closed` keeps
  // the last text.
  eventually([&] {
    auto r = w.call("kl_live_net_recv", {{"id", id}, {"waitMs", 200}});
    closed = r.text();
    return r.kind() == RecordedReply::Kind::error;
  });
  EXPECT_EQ(closed, "the device closed the connection");
  EXPECT_EQ(w.answer("kl_live_net_recv", {{"id", id}}), "no such connection (it was closed)");
}

TEST(DevicePeers, ModbusReadsThroughADeviceSocketAndWritesAreRefused) {
  DeviceSocketsWorld w;
  const auto port = free_port();
  Peer server("/usr/bin/python3 " + source_path("tests/unit/plc/modbus_server.py") + " " + std::to_string(port));
  const auto id = open_when_listening(w, "modbus", port);
  const std::string read = "000100000006010300000002";
  const std::string answer = "000100000007010304000a000b";

  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes(read)}}), "null");
  // 7 header bytes, the function, the byte count 4, then registers 0 and 1 holding 10 and 11: 13
  // bytes.
  EXPECT_EQ(receive_until(w, id, [](const Bytes& b) { return b.size() >= 13; }), from_hex(answer));
  // Function 6 would set register 1 to 0x63 = 99, which the second read would show in place of 11.
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes("000200000006010600010063")}}),
            "only the four Modbus reads (functions 1 to 4) are sent: Studio never writes to a device");
  EXPECT_EQ(w.answer("kl_live_net_send", {{"id", id}, {"bytes", json_bytes(read)}}), "null");
  EXPECT_EQ(receive_until(w, id, [](const Bytes& b) { return b.size() >= 13; }), from_hex(answer))
      << "register 1 still holds 11";
  EXPECT_EQ(w.answer("kl_live_net_recv", {{"id", id}, {"waitMs", 0}}), "[]") << "nothing more came";
  EXPECT_EQ(w.answer("kl_live_net_close", {{"id", id}}), "true");
}

}  // namespace
}  // namespace kl
