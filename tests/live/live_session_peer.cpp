// A line-driven live session for the joiner script: the driver with a host window on its own
// transport, LAN connections whose frames go in and out as hex, a few host-window actions, and
// the session's state record written out and started from again. Each request is one line of
// words, each answer one line.
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "live/live_test_util.hpp"
#include "live/session/driver.hpp"

using namespace kl::live;
using kl::Bytes;

namespace {

// What the driver put on one connection since it was last read.
struct Outbox final : PeerOutlet {
  explicit Outbox(std::vector<PeerItem>& items) : items_(items) {}
  void put(PeerItem item) override { items_.push_back(std::move(item)); }
  std::vector<PeerItem>& items_;
};

LiveMessage host_message(std::string kind, std::vector<std::pair<std::string, Value>> pairs) {
  auto m = new_message(std::move(kind));
  m.b = body_from_pairs(pairs);
  return m;
}

}  // namespace

int main() {
  LiveServerConfig config;
  config.app = "korvelin";
  auto started = LiveDriver::start(config, system_random());
  if (!started) return 1;
  auto driver = std::move(*started);
  std::map<ConnId, std::vector<PeerItem>> boxes;
  std::size_t host_read = 0;
  ConnId next_conn = 1;
  std::uint64_t now = 0;
  ConnId host = 0;

  auto host_says = [&](const LiveMessage& m) { return driver.frame(host, encode_envelope(m), now).ok(); };
  // The host window's messages since the last call.
  auto host_heard = [&] {
    std::vector<Envelope> out;
    auto& items = boxes[host];
    for (; host_read < items.size(); ++host_read) {
      if (auto* f = std::get_if<OutFrame>(&items[host_read])) out.push_back(*decode_envelope(*f->bytes));
    }
    return out;
  };
  // The host window's transport opens and says hello.
  auto host_joins = [&] {
    host = next_conn++;
    host_read = 0;
    driver.new_peer(host, std::make_unique<Outbox>(boxes[host]), "local", true, now);
    host_says(host_message("hello", {{"v", Value::unsigned_int(1)},
                                     {"app", Value("korvelin")},
                                     {"schema", Value::unsigned_int(1)},
                                     {"role", Value("host")},
                                     {"name", Value("host window")}}));
  };
  host_joins();
  host_heard();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream answer;
    if (cmd == "invite") {
      host_says(host_message("invite", {}));
      for (auto& e : host_heard()) {
        if (e.t == "code") answer << *msg_get_str(e.b, "code");
      }
    } else if (cmd == "connect") {
      auto conn = next_conn++;
      driver.new_peer(conn, std::make_unique<Outbox>(boxes[conn]), "lan", false, now);
      answer << conn;
    } else if (cmd == "send") {
      ConnId conn;
      std::string hex;
      in >> conn >> hex;
      answer << (driver.frame(conn, kl::live::test::hx(hex), now).ok() ? "ok" : "randomness");
    } else if (cmd == "recv") {
      ConnId conn;
      in >> conn;
      auto& items = boxes[conn];
      for (auto& item : items) {
        if (auto* f = std::get_if<OutFrame>(&item)) {
          answer << "f:" << kl::live::test::to_hex(*f->bytes) << ' ';
        } else {
          answer << "c:" << std::get<OutClose>(item).reason << ' ';
        }
      }
      items.clear();
      if (answer.str().empty()) answer << '-';
    } else if (cmd == "joins") {
      for (auto& e : host_heard()) {
        if (e.t == "join") answer << *msg_get_u64(e.b, "c") << ' ';
      }
    } else if (cmd == "approve" || cmd == "remove") {
      std::uint64_t c;
      in >> c;
      host_says(host_message(cmd, {{"c", Value::unsigned_int(c)}}));
      answer << "ok";
    } else if (cmd == "holds") {
      for (auto& [key, hold] : driver.session().holds) answer << key << '=' << hold.client << ' ';
    } else if (cmd == "export") {
      answer << kl::live::test::to_hex(encode_value(encode_live_state(driver.session(), std::nullopt)));
    } else if (cmd == "restart") {
      // A session started from the record, read as the start command reads it; the host window
      // joins it anew and is told the log.
      std::string hex;
      in >> hex;
      auto decoded = decode_value(kl::live::test::hx(hex), state_depth_limit);
      auto imported = decoded ? import_live_state(config, decoded->value, system_random())
                              : kl::Result<LiveSession>(kl::fail(decoded.error()));
      if (imported) {
        driver = LiveDriver(std::move(*imported));
        host_joins();
        answer << "ok";
      } else {
        answer << "error " << imported.error();
      }
    } else if (cmd == "commits") {
      for (auto& e : host_heard()) {
        if (e.t == "commit") answer << e.q << ':' << kl::live::test::to_hex(encode_value(*msg_get(e.b, "ops"))) << ' ';
      }
    } else if (cmd == "tick") {
      in >> now;
      answer << (driver.tick(now).ok() ? "ok" : "randomness");
    } else {
      answer << "unknown";
    }
    std::cout << answer.str() << std::endl;
  }
  return 0;
}
