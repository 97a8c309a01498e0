// The Modbus client: its checks as tables, a pymodbus TCP server as the PLC, and a
// scripted stand-in where a PLC must misbehave.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "plc/plc_world.hpp"

namespace kl {
namespace {

using namespace kltest;

// Runs the Modbus client's commands through PlcWorld's dispatcher and compares the exact texts a
// page would be answered. The first tests need no PLC, because a bad address or frame is refused
// before any connection is used. The others set a real server or a scripted thread on loopback
// against the client: connect, exchange, then a second exchange that shows whether the connection
// was kept. A scripted PLC that holds its connection open ends only when the client lets go, and
// its thread is joined before the test ends, so the exchange must have failed, or a disconnect or
// stop must have come, by then.
constexpr std::string_view name_refusal = "type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name";
constexpr std::string_view private_refusal =
    "only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed";

// Binding port 0 lets the system pick an unused port, which is read back before the listener goes
// out of scope. The port is then unused rather than reserved: one test hands it to a server,
// another counts on nobody listening there. A failed listen gives 0.
std::uint16_t free_port() {
  auto s = net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), 0}, 1);
  return s ? s->local_address()->port : 0;
}

// No peer listens here, since each refusal comes before any attempt to connect.
TEST(PlcClient, ConnectChecksTheAddressFirst) {
  PlcWorld w;
  struct Case {
    const char* host;
    int port;
    std::string_view text;
  } cases[] = {
      {"plc.local", 502, name_refusal},  {"::1", 502, name_refusal},           {"01.2.3.4", 502, name_refusal},
      {"1.2.3", 502, name_refusal},      {"1.2.3.4.5", 502, name_refusal},     {"256.1.1.1", 502, name_refusal},
      {"8.8.8.8", 502, private_refusal}, {"172.32.0.1", 502, private_refusal}, {"127.0.0.1", 0, "port 0 is not a port"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.answer("kl_plc_connect", {{"host", c.host}, {"port", c.port}}), c.text) << c.host;
  EXPECT_EQ(parse_plc_address("172.31.255.255")->text(), "172.31.255.255");
  EXPECT_TRUE(net::in_private_range(*parse_plc_address("169.254.0.5"), net::Loopback::counts));
  // The frame itself is valid, so the answer comes from the missing connection and not from the
  // frame checks.
  EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", json_bytes("000100000006010300000002")}}), "not connected");
  EXPECT_EQ(w.answer("kl_plc_disconnect"), "null") << "without a connection";
}

// The client is never connected, so "not connected" means a frame passed every check, and another
// text means a check spoke first.
TEST(PlcClient, ExchangeChecksTheRequestBeforeTheConnection) {
  PlcWorld w;
  // Bytes 4 and 5 hold the length, which counts what follows them. Six header bytes plus length 6
  // make 12, so the 13-byte frame does not match; the function 16 frame has length 0x0b and 6 + 11
  // = 17 bytes, which fits. 261 bytes is one more than the longest frame, 6 + 254.
  struct Case {
    const char* why;
    Json bytes;
    std::string_view text;
  } cases[] = {
      {"7 bytes", json_bytes("00010000000101"), "not a Modbus TCP frame (size)"},
      {"261 bytes", Json(Bytes(261, 0)), "not a Modbus TCP frame (size)"},
      {"protocol id 1", json_bytes("000100010006010300000002"), "protocol id is not 0"},
      {"length 1", json_bytes("0001000000010103"), "length does not fit a Modbus frame"},
      {"length 6 in 13 bytes", json_bytes("00010000000601030000000200"), "the length field does not match the frame"},
      {"function 23", json_bytes("000100000006011700000002"),
       "function code not allowed (reads and plain writes only)"},
      {"function 8", json_bytes("000100000006010800000002"), "function code not allowed (reads and plain writes only)"},
      {"function 16 passes the checks", json_bytes("00010000000b0110000000020400010002"), "not connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", c.bytes}}), c.text) << c.why;
}

TEST(PlcClient, TalksToAPymodbusServer) {
  PlcWorld w;
  const auto port = free_port();
  Peer server("/usr/bin/python3 " + source_path("tests/unit/plc/modbus_server.py") + " " + std::to_string(port));
  // The server process needs a moment before it listens, so the connect is repeated until it
  // succeeds. The blanks around the host show that they are trimmed.
  ASSERT_TRUE(eventually([&] {
    return w.answer("kl_plc_connect", {{"host", " 127.0.0.1 "}, {"port", port}}) == "null";
  }));
  // The refused second connect must leave the first connection usable: the steps below run over
  // it.
  EXPECT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", port}}),
            "already connected (disconnect first)");
  // The steps share one server and depend on their order: the third reads back 0x4d, the 77
  // written by the second. The last asks for register 0x64 = 100 and gets function 0x83, which is
  // 3 with the top bit set, and code 2. Such an exception is still an answer, so the connection
  // stays.
  struct Step {
    const char* why;
    const char* request;
    const char* answer;
  } steps[] = {
      {"read registers 0 and 1", "000100000006010300000002", "000100000007010304000a000b"},
      {"write 77 to register 1", "000200000006010600010 04d", "000200000006010600010 04d"},
      {"the register changed", "000300000006010300000002", "000300000007010304000a004d"},
      {"a read past the registers", "000400000006010300640002", "000400000003018302"},
  };
  for (const auto& s : steps) {
    std::string request = s.request, answer = s.answer;
    auto got = w.call("kl_plc_exchange", {{"bytes", json_bytes(request)}});
    ASSERT_EQ(got.kind(), RecordedReply::Kind::json) << s.why << ": " << got.text();
    EXPECT_EQ(got.json(), json_bytes(answer)) << s.why;
  }
  EXPECT_EQ(w.answer("kl_plc_disconnect"), "null");
  EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", json_bytes("000500000006010300000002")}}), "not connected");
}

// A PLC stand-in that accepts one connection, reads one request and then does `act`.
enum class Misbehaves { other_transaction, silence, closes, closes_mid_frame };

void plc_stand_in(const net::Socket& listener, Misbehaves act) {
  net::Socket conn;
  net::SocketAddress peer{};
  (void)listener.set_nonblocking(false);
  if (!listener.accept(conn, peer).ok()) return;
  (void)conn.set_read_timeout(std::chrono::seconds(60));
  // The request is read in full before acting: closing with bytes still unread would reset the
  // connection, and the client would report a different error.
  auto request = read_modbus_frame(conn);
  switch (act) {
    // A well-formed frame whose transaction id is 0x0099 where the request had 1, so only the id
    // can be the reason for the refusal.
    case Misbehaves::other_transaction:
      (void)conn.write_all(from_hex("0099000000070103040000000b"));
      break;
    case Misbehaves::silence: {
      // Holds the connection open until the client gives up and closes it.
      std::uint8_t b;
      (void)conn.read({&b, 1});
      break;
    }
    // Nothing is sent; `conn` closes as the function returns, between frames.
    case Misbehaves::closes:
      break;
    // The length field promises 7 bytes but only 01 03 04 follow, so the close comes four bytes
    // short of a frame.
    case Misbehaves::closes_mid_frame:
      (void)conn.write_all(from_hex("000100000007010304"));
      break;
  }
}

TEST(PlcClient, AFailedExchangeForgetsTheConnection) {
  struct Case {
    Misbehaves act;
    std::string text;
  } cases[] = {
      {Misbehaves::other_transaction, "answer to a different request"},
      {Misbehaves::silence, net::system_text(EAGAIN)},
      {Misbehaves::closes, "the PLC closed the connection"},
      {Misbehaves::closes_mid_frame, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    PlcWorld w;
    // Listening starts before the thread does, so the connect succeeds even if the thread has not
    // reached its accept yet.
    auto listener = net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), 0}, 1);
    ASSERT_TRUE(listener);
    std::thread plc(plc_stand_in, std::cref(*listener), c.act);
    auto port = listener->local_address()->port;
    EXPECT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", port}}), "null");
    EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", json_bytes("000100000006010300000002")}}), c.text);
    // A late answer to the failed request could be taken for the next one's, so after a failure
    // the client must be connected anew.
    EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", json_bytes("000200000006010300000002")}}), "not connected")
        << c.text;
    // In the silent case the thread returns because the failed exchange closed the connection.
    plc.join();
  }
}

// A PLC stand-in on 127.0.0.1 for one connection: once the first request is in it tells
// the test and hands the connection to `then`; it ends when `then` returns.
class OnePlc {
 public:
  // The thread starts in the body, after the listener and the promise exist, because it uses both.
  explicit OnePlc(std::function<void(const net::Socket&)> then)
      : listener_(net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), 0}, 1).value()) {
    auto in = request_in_.get_future();
    thread_ = std::thread([this, then = std::move(then)] {
      net::Socket conn;
      net::SocketAddress peer{};
      // The promise is kept on this path too, or wait_for_request would block for good.
      if (!listener_.accept(conn, peer).ok()) return request_in_.set_value();
      (void)conn.set_read_timeout(std::chrono::seconds(60));
      (void)read_modbus_frame(conn);
      request_in_.set_value();
      then(conn);
    });
    in_ = in.share();
  }
  // Waits for `then`, so the client must have dropped the connection before this object goes.
  ~OnePlc() { thread_.join(); }
  std::uint16_t port() const { return listener_.local_address()->port; }
  void wait_for_request() const { in_.wait(); }

 private:
  net::Socket listener_;
  std::promise<void> request_in_;
  std::shared_future<void> in_;
  std::thread thread_;
};

// Holds the connection open, sending nothing, until the client closes it.
void stays_silent(const net::Socket& conn) {
  std::uint8_t b;
  while (conn.read({&b, 1}).n > 0) {
  }
}

// A whole answer of 260 bytes to transaction 1, a byte at a time with `gap` between bytes;
// it stops once the client has gone.
std::function<void(const net::Socket&)> trickles(std::chrono::milliseconds gap) {
  return [gap](const net::Socket& conn) {
    // The length 0x00fe is 254, and 6 + 254 gives the 260 bytes the answer is filled up to.
    Bytes answer = from_hex("000100 0000fe 0103");
    answer.resize(260, 0x5a);
    for (auto b : answer) {
      std::this_thread::sleep_for(gap);
      if (!conn.write_all({&b, 1}).ok()) return;
    }
    stays_silent(conn);
  };
}

const Json read_request = json_bytes("000100000006010300000002");

// At 50 ms a byte, only about 40 of the 260 bytes are in when the two seconds end, so a limit on
// each read alone would never fire.
TEST(PlcClient, TheWholeAnswerMustArriveWithinTwoSeconds) {
  struct Case {
    const char* why;
    std::chrono::milliseconds gap;
    bool answered;
  } cases[] = {
      // 260 bytes over 13 seconds: each read is quick, the answer as a whole is not.
      {"a byte every 50 ms", std::chrono::milliseconds(50), false},
      {"all at once", std::chrono::milliseconds(0), true},
  };
  for (const auto& c : cases) {
    PlcWorld w;
    OnePlc plc(trickles(c.gap));
    ASSERT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", plc.port()}}), "null");
    auto got = w.call("kl_plc_exchange", {{"bytes", read_request}});
    if (c.answered) {
      EXPECT_EQ(got.kind(), RecordedReply::Kind::json) << c.why << ": " << got.text();
      EXPECT_EQ(got.json().size(), 260u) << c.why;
      w.client.disconnect();
    } else {
      EXPECT_EQ(got.text(), net::system_text(EAGAIN)) << c.why;
      EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", read_request}}), "not connected") << c.why;
    }
  }
}

// The exchange stays inside its 2 seconds only if the disconnect did not wait for it: a
// disconnect that waited would find it ended by its time-out.
TEST(PlcClient, DisconnectEndsTheExchangeUnderWayAtOnce) {
  PlcWorld w;
  OnePlc plc(stays_silent);
  ASSERT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", plc.port()}}), "null");
  auto exchange = w.send("kl_plc_exchange", {{"bytes", read_request}});
  // Makes sure the exchange holds the connection; a disconnect that came earlier would turn the
  // answer into "not connected".
  plc.wait_for_request();
  EXPECT_EQ(w.answer("kl_plc_disconnect"), "null");
  ASSERT_TRUE(exchange.wait_for(60000));
  EXPECT_EQ(exchange.text(), "the PLC closed the connection");
  EXPECT_EQ(w.answer("kl_plc_exchange", {{"bytes", read_request}}), "not connected");
}

// Behind a silent PLC's exchange, four more wait their turn and the fifth is refused at
// once; the waiting ones then find the connection forgotten by the failed exchange.
TEST(PlcClient, ExchangesPastTheWaitingBoundAreBusy) {
  PlcWorld w;
  OnePlc plc(stays_silent);
  ASSERT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", plc.port()}}), "null");
  auto first = w.send("kl_plc_exchange", {{"bytes", read_request}});
  plc.wait_for_request();
  std::vector<RecordedReply> behind;
  // One more than the bound: with four places, five are sent while the first exchange is still
  // unanswered.
  for (std::size_t i = 0; i < PlcClient::default_max_waiting + 1; ++i)
    behind.push_back(w.send("kl_plc_exchange", {{"bytes", read_request}}));
  ASSERT_TRUE(first.wait_for(60000));
  EXPECT_EQ(first.text(), net::system_text(EAGAIN));
  // The calls run on pool threads, so which of them is refused is not fixed; only the counts are
  // compared.
  std::map<std::string, std::size_t> answers;
  for (auto& r : behind) {
    ASSERT_TRUE(r.wait_for(60000));
    ++answers[r.text()];
  }
  EXPECT_EQ(answers, (std::map<std::string, std::size_t>{{std::string(busy_error), 1},
                                                         {"not connected", PlcClient::default_max_waiting}}));
}

TEST(PlcClient, StopEndsTheExchangeAndEveryWaitingOne) {
  PlcWorld w;
  OnePlc plc(stays_silent);
  ASSERT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", plc.port()}}), "null");
  auto first = w.send("kl_plc_exchange", {{"bytes", read_request}});
  plc.wait_for_request();
  // No wait is needed here: whether this exchange is already queued or starts after the stop, it
  // finds no connection.
  auto waiting = w.send("kl_plc_exchange", {{"bytes", read_request}});
  w.client.stop();
  ASSERT_TRUE(first.wait_for(60000));
  EXPECT_EQ(first.text(), "the PLC closed the connection") << "ended by the stop, not by its time-out";
  ASSERT_TRUE(waiting.wait_for(60000));
  EXPECT_EQ(waiting.text(), "not connected");
  EXPECT_EQ(w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", plc.port()}}), "not connected")
      << "nothing connects after the stop";
}

// Nobody listens on the port just given back, so loopback refuses at once and the system's reason
// follows the address.
TEST(PlcClient, ConnectFailureNamesTheAddress) {
  PlcWorld w;
  const auto port = free_port();
  auto text = w.answer("kl_plc_connect", {{"host", "127.0.0.1"}, {"port", port}});
  EXPECT_EQ(text, "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + net::system_text(ECONNREFUSED));
}

}  // namespace
}  // namespace kl
