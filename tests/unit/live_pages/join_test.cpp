// Join transports against npm `ws` peers on 127.0.0.1: how each kind of end reaches the page,
// a refused port, a listener that never answers, a drain of more than one receive's worth, and
// "wss" with a CA that openssl makes for the test (refused until the test build is given it).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kl/build_config.hpp"
#include "live_world.hpp"

namespace kl {
namespace {

using namespace kltest;

const std::string window = "app-halvoric-1";

struct JoinPeers {
  test::TempFolder dir;
  std::map<std::string, std::string> port;
  std::unique_ptr<Peer> peer;

  explicit JoinPeers(const std::string& modes) {
    const std::string out = (dir / "ports").string();
    if (modes.find("tls") != std::string::npos) make_certificates(out);
    peer =
        std::make_unique<Peer>("node " + source_path("tests/unit/live_pages/join_peer.mjs") + " " + out + " " + modes);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    std::ifstream in(out);
    std::string mode, p;
    while (in >> mode >> p) port[mode] = p;
  }

  void make_certificates(const std::string& out) {
    const std::string d = dir.str();
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kl-test-ca "
        "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout " +
        out +
        ".key.pem -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.txt && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.txt -out " +
        out + ".cert.pem 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  std::string url(const std::string& mode) const { return "ws://127.0.0.1:" + port.at(mode) + "/live"; }
};

// Every record of the transport until its close record, whose JSON comes last.
std::vector<Record> until_closed(LiveWorld& w, std::uint64_t id) {
  std::vector<Record> all;
  for (int round = 0; round < 400; ++round) {
    for (auto& r : w.recv(window, id)) all.push_back(r);
    if (!all.empty() && all.back().kind == 2) break;
  }
  return all;
}

std::uint64_t join(LiveWorld& w, const std::string& url) {
  auto r = w.open(window, {{"kind", "join"}, {"url", url}});
  return r.json().get<std::uint64_t>();
}

TEST(JoinTransports, EndsAsThePageSeesThem) {
  JoinPeers peers("bye nostatus fin rst");
  LiveWorld w;
  struct Row {
    const char* mode;
    const char* close;  // the close record's JSON; "" when only its code is fixed (0)
  } rows[] = {
      {"bye", R"({"code":4000,"reason":"bye"})"},
      {"nostatus", R"({"code":1005,"reason":""})"},
      {"fin", R"({"code":1006,"reason":"closed"})"},
      {"rst", ""},
  };
  for (const auto& r : rows) {
    auto records = until_closed(w, join(w, peers.url(r.mode)));
    ASSERT_GE(records.size(), 2u) << r.mode;
    EXPECT_EQ(records.front().kind, 0) << r.mode;
    if (*r.close)
      EXPECT_EQ(records.back().text(), r.close) << r.mode;
    else
      EXPECT_EQ(Json::parse(records.back().text())["code"], 0) << records.back().text();
  }
}

TEST(JoinTransports, ARefusedPortAndASilentListener) {
  JoinPeers peers("silent");
  LiveWorld w;
  // A port nobody listens on: bound once, then let go.
  std::uint16_t free_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    free_port = a.local_endpoint().port();
  }
  auto refused = until_closed(w, join(w, "ws://127.0.0.1:" + std::to_string(free_port) + "/live"));
  ASSERT_EQ(refused.size(), 1u);
  auto answer = Json::parse(refused[0].text());
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(answer["reason"].get<std::string>().rfind("connect: ", 0), 0u) << refused[0].text();

  auto silent = until_closed(w, join(w, peers.url("silent")));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].text(), R"({"code":0,"reason":"connect: timed out"})");
}

TEST(JoinTransports, MessagesBothWaysAndADrainOverSeveralReceives) {
  JoinPeers peers("echo drain");
  LiveWorld w;
  const auto echo = join(w, peers.url("echo"));
  EXPECT_EQ(w.send(window, echo, {to_bytes("one"), to_bytes(""), to_bytes("three")}).text(), "null");
  std::vector<std::string> back;
  for (int round = 0; round < 200 && back.size() < 3; ++round)
    for (auto& r : w.recv(window, echo))
      if (r.kind == 1) back.push_back(r.text());
  EXPECT_EQ(back, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(w.call("kl_live_close", window, {{"id", echo}}).text(), "null");

  const auto drain = join(w, peers.url("drain"));
  std::vector<Record> all;
  std::size_t answers = 0;
  for (int round = 0; round < 400 && (all.empty() || all.back().kind != 2); ++round) {
    auto answer = w.call("kl_live_recv", window, {{"id", drain}}).bytes();
    // An answer stops once it passes 4 MiB: at most one more message than fits.
    EXPECT_LE(answer.size(), (std::size_t(5) << 20) + 10);
    ++answers;
    for (auto& r : records_of(answer)) all.push_back(r);
  }
  ASSERT_EQ(all.size(), 10u);
  EXPECT_GE(answers, 2u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(all[1 + i].body, Bytes(1 << 20, std::uint8_t(i))) << i;
  EXPECT_EQ(all.back().text(), R"({"code":1000,"reason":"done"})");
}

// Each message weighs its bytes and a fixed cost, so empty, 1-byte and 1 MiB messages that the
// peer echoes stop at the same bound in the join queue of a page that does not read: the
// message that reaches it goes in and the next waits. For a bound of k weights the queue holds
// k messages, for one byte more k + 1; reading lets the rest through, in order.
TEST(JoinTransports, EmptyAndLargeMessagesStopAtTheSameBound) {
  JoinPeers peers("echo");
  struct Row {
    std::size_t size;
    std::size_t k;
  } rows[] = {{0, 300}, {1, 300}, {std::size_t(1) << 20, 3}};
  for (const auto& r : rows) {
    for (std::size_t past : {0, 1}) {
      const std::size_t weight = queued_message_cost + r.size;
      auto options = quick_options(std::chrono::hours(1));
      options.limits.event_queue_bytes = r.k * weight + past;
      LiveWorld w(options);
      const auto id = join(w, peers.url("echo"));
      ASSERT_EQ(w.recv(window, id).size(), 1u) << "the open record alone";
      auto inbox = w.registry.transport_of(id, window)->inbox;
      const std::size_t held = r.k + past, sent = held + 3;
      std::vector<Bytes> messages;
      for (std::size_t i = 0; i < sent; ++i) messages.push_back(Bytes(r.size, std::uint8_t(i)));
      CommandCall c;
      c.name = "kl_live_send";
      c.window = window;
      c.payload = make_batch(messages);
      c.headers.set("x-kl-live", std::to_string(id));
      auto send = w.start(std::move(c));
      const auto why = bound_row(r.size, r.k, past);
      expect_held_at_the_bound([&] { return inbox->events.queued_bytes(); }, held * weight, why);
      std::size_t next = 0;
      for (int round = 0; round < 200 && next < sent; ++round)
        for (auto& m : w.recv(window, id)) {
          ASSERT_EQ(m.kind, 1) << why;
          ASSERT_EQ(m.body, messages[next]) << why << ", message " << next;
          ++next;
        }
      EXPECT_EQ(next, sent) << why;
      EXPECT_TRUE(send.wait_for(20000) && send.text() == "null") << why;
    }
  }
}

TEST(JoinTransports, SecureRelayAddressWithATestCa) {
  if constexpr (!kl::build::test_build) GTEST_SKIP() << "only a test build trusts a CA named by KL_TEST_CA_FILE";
  JoinPeers peers("tls");
  const std::string base = "https://127.0.0.1:" + peers.port.at("tls");
  const std::string url = "wss://127.0.0.1:" + peers.port.at("tls") + "/live/relay/join/0123ABCD";
  {
    LiveWorld w(std::chrono::hours(1), true, base);
    auto refused = until_closed(w, join(w, url));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(Json::parse(refused[0].text())["reason"].get<std::string>().rfind("connect: ", 0), 0u);
  }
  test::ScopedEnv ca("KL_TEST_CA_FILE", (peers.dir / "ca.pem").string());
  LiveWorld w(std::chrono::hours(1), true, base);
  const auto id = join(w, url);
  const auto opened = w.recv(window, id).at(0);
  EXPECT_EQ(opened.kind, 0) << opened.text();
  w.send(window, id, {to_bytes("sealed")});
  std::string back;
  for (int round = 0; round < 200 && back.empty(); ++round)
    for (auto& r : w.recv(window, id))
      if (r.kind == 1) back = r.text();
  EXPECT_EQ(back, "sealed");
}

}  // namespace
}  // namespace kl
