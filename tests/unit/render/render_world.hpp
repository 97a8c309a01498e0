#pragma once
// A small world for the render-node commands: a real runtime, the render state with the mDNS
// double (or a real responder), the command table the pages reach, and raw peers on TCP.
#include <poll.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../live_pages/live_world.hpp"
#include "platform/command.hpp"
#include "platform/commands.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "render/commands.hpp"
#include "render/state.hpp"
#include "support/peers.hpp"

namespace kltest {

inline kl::RenderNodesOptions render_options(std::shared_ptr<kl::mdns::Mdns> mdns) {
  kl::RenderNodesOptions o;
  o.lan_addresses = [] { return std::vector<std::string>{"10.0.0.7", "192.168.1.5"}; };
  if (mdns)
    o.make_responder = [mdns]() -> kl::Result<std::shared_ptr<kl::mdns::Mdns>> {
      return std::shared_ptr<kl::mdns::Mdns>(mdns);
    };
  o.limits.connect_deadline = std::chrono::milliseconds(3000);
  return o;
}

struct RenderWorld {
  std::shared_ptr<kl::platform::fake::FakeMdns> mdns = std::make_shared<kl::platform::fake::FakeMdns>();
  kl::Runtime runtime{kl::RuntimeLimits{2, 8}};
  kl::RenderNodes nodes;
  kl::RenderCommands context{nodes};
  kl::CommandTable table{runtime};

  explicit RenderWorld(bool suite = true, kl::RenderNodesOptions options = render_options(nullptr))
      : nodes(runtime.executor(), suite, with_double(std::move(options))) {
    table.add(kl::render_commands(context));
  }
  ~RenderWorld() { runtime.stop(); }

  kl::RenderNodesOptions with_double(kl::RenderNodesOptions o) {
    if (!o.make_responder)
      o.make_responder = [m = mdns]() -> kl::Result<std::shared_ptr<kl::mdns::Mdns>> {
        return std::shared_ptr<kl::mdns::Mdns>(m);
      };
    return o;
  }

  // Hands the call over and gives its reply at once, answered or not.
  kl::RecordedReply start(const std::string& name, const std::string& window, kl::Payload payload,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    kl::CommandCall c;
    c.name = name;
    c.window = window;
    c.payload = std::move(payload);
    for (auto& [k, v] : headers) c.headers.set(k, v);
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    table.dispatch(std::move(c));
    return reply;
  }
  kl::RecordedReply call(const std::string& name, const std::string& window, kl::Json args = kl::Json::object()) {
    auto reply = start(name, window, std::move(args));
    reply.wait_for(120000);
    return reply;
  }

  std::uint16_t advertise(const std::string& window, const std::string& tag = "A7") {
    auto r = call("kl_render_advertise", window, {{"args", {{"tag", tag}}}});
    if (r.kind() != kl::RecordedReply::Kind::json) return 0;
    return r.json()["port"].get<std::uint16_t>();
  }
  kl::RecordedReply connect(const std::string& window, const std::string& host, std::uint16_t port) {
    return call("kl_render_connect", window, {{"args", {{"host", host}, {"port", port}}}});
  }
  std::uint64_t accept(const std::string& window) {
    auto r = call("kl_render_accept", window);
    return r.text() == "null" ? 0 : r.json().get<std::uint64_t>();
  }
  std::vector<Record> recv(const std::string& window, std::uint64_t id) {
    return records_of(call("kl_render_recv", window, {{"id", id}}).bytes());
  }
  kl::RecordedReply send(const std::string& window, std::uint64_t id, kl::Bytes message) {
    auto reply = start("kl_render_send", window, std::move(message), {{"x-kl-render", std::to_string(id)}});
    reply.wait_for(120000);
    return reply;
  }
  std::string close(const std::string& window, std::uint64_t id) {
    return call("kl_render_close", window, {{"id", id}}).text();
  }
  // Every record of the transport until its close record, which comes last; what came by the
  // deadline when none does, so that a link that never ends fails its test instead of holding it.
  std::vector<Record> until_closed(const std::string& window, std::uint64_t id,
                                   std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::vector<Record> all;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (all.empty() || all.back().kind != 2) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      auto reply = start("kl_render_recv", window, kl::Json{{"id", id}});
      if (!reply.wait_for(int(left))) break;
      for (auto& r : records_of(reply.bytes())) all.push_back(r);
    }
    return all;
  }
  // The next message record's body, skipping the open record.
  kl::Bytes next_message(const std::string& window, std::uint64_t id) {
    for (int round = 0; round < 400; ++round)
      for (auto& r : recv(window, id)) {
        if (r.kind == 1) return r.body;
        if (r.kind == 2) return kl::to_bytes("(closed) " + r.text());
      }
    return kl::to_bytes("(never)");
  }
};

// A peer on plain TCP, for what a WebSocket library would not send or would hide.
struct RawPeer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};

  // `from` picks this side's loopback address (127.0.0.0/8 is all on the loopback device).
  explicit RawPeer(std::uint16_t port, const std::string& at = "127.0.0.1", const std::string& from = "") {
    boost::system::error_code ec;
    if (!from.empty()) {
      socket.open(boost::asio::ip::tcp::v4(), ec);
      socket.bind({boost::asio::ip::make_address(from), 0}, ec);
    }
    socket.connect({boost::asio::ip::make_address(at), port}, ec);
  }
  static std::string upgrade(const std::string& target, const std::string& extra = "") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
  }
  void write(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  }
  // Reads until the head's blank line, or to the end of the stream.
  std::string read_head() {
    std::string out;
    char c;
    boost::system::error_code ec;
    while (out.find("\r\n\r\n") == std::string::npos && boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) == 1)
      out += c;
    return out;
  }
  // Everything until the peer ends the stream; "(still open)" follows what came when it has not
  // ended it after a long wait, so a node that never lets go fails the test instead of holding it.
  std::string read_all() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      pollfd ready{socket.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 20000) == 0) return out + "(still open)";
      auto n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
};

}  // namespace kltest
