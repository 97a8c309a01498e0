#pragma once
// The relay client's world: a relay double on npm `ws` (tests/live/relay_double.mjs) on
// 127.0.0.1, and a session stand-in whose inbox the test reads, on a thread of its own like a
// live server's, so every command the client gives the session can be seen in order.
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "live/net/server.hpp"
#include "live_reach/relay.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kltest {

using nlohmann::json;

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::string text_of_hex(const std::string& hex) { return kl::to_string(from_hex(hex)); }

struct RelayDouble {
  kl::test::TempFolder dir;
  std::map<std::string, std::string> port;
  std::unique_ptr<Peer> peer;

  std::uint64_t controls = 0;
  // The log's lines read so far, and where the next read starts. Waits ask for the log every
  // few milliseconds and a long test writes thousands of lines: each line is parsed once, not
  // at every ask.
  std::vector<json> logged;
  std::streamoff log_read = 0;

  // Takes in the log's lines written since the last read; a line still being written (no
  // newline yet) is read next time.
  void read_log() {
    std::ifstream in(dir / "log", std::ios::binary);
    if (!in) return;
    in.seekg(log_read);
    std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto end = fresh.rfind('\n');
    if (end == std::string::npos) return;
    log_read += std::streamoff(end + 1);
    std::size_t at = 0;
    while (at < end) {
      const auto stop = fresh.find('\n', at);
      if (stop > at) {
        auto e = json::parse(std::string_view(fresh).substr(at, stop - at), nullptr, false);
        if (!e.is_discarded()) logged.push_back(std::move(e));
      }
      at = stop + 1;
    }
  }
  explicit RelayDouble(bool tls = false) {
    if (tls) make_certificates();
    peer = std::make_unique<Peer>("node " + source_path("tests/live/relay_double.mjs") + " " + dir.str() +
                                  (tls ? " tls" : ""));
    const auto ports = dir / "ports";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(ports); }));
    std::ifstream in(ports);
    std::string name, p;
    while (in >> name >> p) port[name] = p;
  }

  // A CA made for this test, and a certificate for 127.0.0.1 that it signed.
  void make_certificates() {
    const std::string script =
        "cd " + dir.str() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kl-relay-ca "
        "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out server.csr -subj /CN=127.0.0.1 "
        "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.txt && openssl x509 -req -in server.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.txt -out cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

  std::string url(const std::string& room, const std::string& listener = "plain") const {
    const std::string scheme = listener == "tls" ? "wss" : "ws";
    return scheme + "://127.0.0.1:" + port.at(listener) + "/live/relay/host/" + room;
  }

  // Returns once the double has taken the line in, so a connection made next meets it.
  void control(json line) {
    const auto seq = ++controls;
    line["seq"] = seq;
    {
      std::ofstream out(dir / "control", std::ios::app);
      out << line.dump() << "\n";
    }
    eventually([&] {
      for (auto& e : events(line["room"].get<std::string>(), true))
        if (e["event"] == "applied" && e["seq"] == seq) return true;
      return false;
    });
  }
  void on_connect(const std::string& room, json actions) {
    control({{"room", room}, {"onconnect", std::move(actions)}});
  }
  void act(const std::string& room, json actions) { control({{"room", room}, {"do", std::move(actions)}}); }

  // What the host did in the room; `with_controls` adds the double's notes of taken-in lines.
  std::vector<json> events(const std::string& room, bool with_controls = false) {
    read_log();
    std::vector<json> out;
    for (const auto& e : logged)
      if (e["room"] == room && (with_controls || e["event"] != "applied")) out.push_back(e);
    return out;
  }
  // Waits until the room has `n` events of kind `event`; answers them.
  std::vector<json> wait_events(const std::string& room, const std::string& event, std::size_t n) {
    std::vector<json> found;
    eventually([&] {
      found.clear();
      for (auto& e : events(room))
        if (e["event"] == event) found.push_back(e);
      return found.size() >= n;
    });
    return found;
  }
};

// A "relay" status as a line: its members in order, "name=value" joined by blanks.
inline std::string status_line(const kl::live::LiveMessage& m) {
  std::string out = m.t;
  for (auto entry : m.b.ref().as_map()) {
    out += " " + std::string(entry.key.as_text().value_or("?")) + "=";
    if (auto t = entry.value.as_text())
      out += std::string(*t);
    else if (auto n = entry.value.as_unsigned())
      out += std::to_string(*n);
    else
      out += "?";
  }
  return out;
}

// Stands in for the live server: the client's commands are read from the inbox as lines
// ("new 1 relay", "message 1 <hex>", "gone 1", "relay state=…"); joiners' channels are kept so
// the test can speak as the session.
struct SessionStandIn {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  kl::live::net::QueueReceiver<kl::live::net::LiveServerCommand> inbox;
  kl::live::net::LiveServerHandle handle;
  std::map<kl::live::ConnId, kl::live::net::PeerChannel> channels;
  std::vector<std::string> seen;
  std::thread thread;

  SessionStandIn() {
    auto [tx, rx] = kl::live::net::make_queue<kl::live::net::LiveServerCommand>(kl::live::net::command_weight);
    inbox = std::move(rx);
    handle.executor = io.get_executor();
    handle.inbox = std::move(tx);
    handle.next_conn = std::make_shared<std::atomic<std::uint64_t>>(1);
    thread = std::thread([this] { io.run(); });
  }
  ~SessionStandIn() {
    work.reset();
    io.stop();
    thread.join();
  }

  void start(const std::string& url, kl::live::net::Watched<bool> stop, kl::RelayOptions options = {},
             std::string ticket = "t1") {
    boost::asio::co_spawn(io, kl::relay_client(url, std::move(ticket), handle, std::move(stop), std::move(options)),
                          boost::asio::detached);
  }

  // Takes what has arrived into `seen`.
  void drain() {
    namespace lnet = kl::live::net;
    while (auto command = inbox.try_recv()) {
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, lnet::NewPeer>) {
              seen.push_back("new " + std::to_string(c.conn) + " " + c.origin + (c.trusted ? " trusted" : ""));
              channels[c.conn] = std::move(c.outgoing);
            } else if constexpr (std::is_same_v<C, lnet::PeerMessage>) {
              seen.push_back("message " + std::to_string(c.conn) + " " + hex_of(c.bytes));
            } else if constexpr (std::is_same_v<C, lnet::PeerGone>) {
              seen.push_back("gone " + std::to_string(c.conn));
              channels.erase(c.conn);
            } else if constexpr (std::is_same_v<C, lnet::Inject>) {
              seen.push_back(status_line(c.message));
            } else {
              seen.push_back("other");
            }
          },
          *command);
    }
  }
  // Waits until a line equal to `line` has been seen; answers everything seen so far.
  bool saw(const std::string& line) {
    return eventually([&] {
      drain();
      return std::find(seen.begin(), seen.end(), line) != seen.end();
    });
  }
  // The lines seen that begin with "relay".
  std::vector<std::string> statuses() {
    drain();
    std::vector<std::string> out;
    for (auto& s : seen)
      if (s.rfind("relay", 0) == 0) out.push_back(s);
    return out;
  }
};

}  // namespace kltest
