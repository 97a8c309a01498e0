#pragma once
// The Modbus hub and client commands through the real dispatcher, and a plain TCP client
// standing in for a program on this computer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "base/runtime.hpp"
#include "platform/commands.hpp"
#include "platform/net/socket.hpp"
#include "plc/client.hpp"
#include "plc/commands.hpp"
#include "plc/frame.hpp"
#include "plc/hub.hpp"
#include "support/peers.hpp"

namespace kltest {

struct PlcWorld {
  explicit PlcWorld(kl::HubTiming timing = {}) : hub(timing) { table.add(kl::plc_commands(context)); }
  ~PlcWorld() {
    hub.stop();
    runtime.stop();
  }

  // Hands the call on without waiting for its answer.
  kl::RecordedReply send(const std::string& name, kl::Json args = kl::Json::object()) {
    auto [answer, reply] = kl::recorded_answer();
    // As the page's text arrives: a positive number reads as unsigned.
    kl::CommandCall c{name, "main", kl::Json::parse(args.dump()), {}, answer};
    EXPECT_TRUE(table.dispatch(std::move(c)));
    return reply;
  }
  kl::RecordedReply call(const std::string& name, kl::Json args = kl::Json::object()) {
    auto reply = send(name, std::move(args));
    EXPECT_TRUE(reply.wait_for(60000)) << name << " never answered";
    return reply;
  }
  std::string answer(const std::string& name, kl::Json args = kl::Json::object()) {
    return call(name, std::move(args)).text();
  }
  // Polls until `n` requests have come in all, and answers them.
  kl::Json poll_until(std::size_t n) {
    kl::Json got = kl::Json::array();
    eventually([&] {
      for (auto& r : call("kl_plc_poll").json()) got.push_back(r);
      return got.size() >= n;
    });
    return got;
  }
  std::uint16_t start() {
    auto r = call("kl_plc_start", {{"port", 0}});
    EXPECT_EQ(r.kind(), kl::RecordedReply::Kind::json) << r.text();
    return r.json().at("port").get<std::uint16_t>();
  }

  // Room on the blocking pool for an exchange and every one that may wait behind it.
  kl::Runtime runtime{2, 8};
  kl::PlcHub hub;
  kl::PlcClient client;
  kl::PlcCommands context{hub, client};
  kl::CommandTable table{runtime};
};

// A program connected to the hub (or a PLC's stand-in accepting the client).
inline kl::net::Socket connect_to(std::uint16_t port) {
  auto s = kl::net::Socket::connect_tcp({kl::net::IpAddress::v4({127, 0, 0, 1}), port}, std::chrono::seconds(30));
  EXPECT_TRUE(s) << (s ? "" : s.error());
  if (!s) return {};
  (void)s->set_read_timeout(std::chrono::seconds(60));
  return std::move(*s);
}

// The next frame the peer sent; "closed" when it closed first. A peer that closes with our
// bytes still unread resets the connection instead: closed all the same, without a frame.
inline std::string next_frame_hex(const kl::net::Socket& s) {
  auto f = kl::read_modbus_frame(s);
  if (!f && f.error() == kl::net::system_text(ECONNRESET)) return "closed";
  if (!f) return "error: " + f.error();
  if (!*f) return "closed";
  std::string hex;
  for (auto b : **f) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

inline void send_hex(const kl::net::Socket& s, const std::string& hex) {
  auto bytes = from_hex(hex);
  EXPECT_TRUE(s.write_all(bytes).ok());
}

}  // namespace kltest
