// The live server with its session and real WebSocket peers: npm `ws` clients (and raw `net`
// frames) in a node process, next to the in-memory local connection the host window uses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "live_server_world.hpp"
#include "run_task.hpp"
#include "session_world.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace kltest;
namespace net = kl::live::net;

std::string peer_command(const LiveServerWorld& w, const std::string& scenario, const std::string& argument = "") {
  return "timeout 120 node '" + source_path("tests/live/live_ws_peer.mjs") + "' " + std::to_string(w.port()) + " " +
         scenario + " " + argument;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LivePeers, IdsAreSharedWithLocalConnectionsAndBrokenFramesCloseWithoutAStatus) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  auto host = net::open_local_peer(*w.server);
  EXPECT_EQ(host.conn, 1u);
  // Each peer: a text message is ignored (a ping after it is still answered); an envelope with
  // one more byte after it closes the connection with a close frame that has no status.
  EXPECT_EQ(run_output(peer_command(w, "trailing")), "close 1005\nclose 1005\n");
  auto next = net::open_local_peer(*w.server);
  EXPECT_EQ(next.conn, 4u) << "the two LAN peers took 2 and 3";
}

TEST(LivePeers, AForeignPageIsRefusedAndAPageOfThisServerIsNot) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  EXPECT_EQ(run_output(peer_command(w, "origin")), "status 403\nopen\n");
}

TEST(LivePeers, MessagesPastTheLimitAndUnmaskedFramesEndTheConnection) {
  net::LiveNetLimits limits;
  limits.local_message_max = 1000;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  // At the limit the message reaches the session, which closes for the bad envelope.
  EXPECT_EQ(run_output(peer_command(w, "oversized", "1000")), "close 1005\n");
  // Past it the WebSocket layer fails the connection with its close frame (1009).
  EXPECT_EQ(run_output(peer_command(w, "oversized", "1001")), "close 1009\n");
  EXPECT_EQ(run_output(peer_command(w, "unmasked")), "close 1002\nend\n");
}

TEST(LivePeers, StopDropsConnectionsWithoutAClose) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  const auto log = w.dir.path() / "peer.txt";
  Peer peer(peer_command(w, "stop") + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; })) << read_text(log);
  net::stop_live_server(*w.server);
  EXPECT_TRUE(eventually([&] { return read_text(log) == "ready\nclose 1006\n"; })) << read_text(log);
}

TEST(LivePeers, ALocalConnectionSeesItsEndWhenTheServerStops) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  auto host = net::open_local_peer(*w.server);
  net::stop_live_server(*w.server);
  auto end = run_task([&]() -> boost::asio::awaitable<bool> {
    while (auto item = co_await host.messages.recv()) {
    }
    co_return true;
  }());
  EXPECT_TRUE(end);
}

TEST(LivePeers, APeerThatDoesNotReadIsClosedPastItsBacklog) {
  net::LiveNetLimits limits;
  limits.peer_backlog_bytes = 256 * 1024;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = net::open_local_peer(*w.server);
  net::send_local_message(w.server->inbox, host.conn,
                          encode_envelope(msg("hello", hello_body("host", {{"app", Value("halvoric")}}))));
  // Every lock is announced to the participants, the host window's own connection among them,
  // which nobody reads here.
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key-number-" + std::to_string(i) + std::string(20, 'k'));
  for (int round = 0; round < 40; ++round) {
    auto these = keys;
    for (auto& k : these) k += std::to_string(round);
    net::send_local_message(w.server->inbox, host.conn, encode_envelope(msg("lock", body({{"keys", texts(these)}}))));
  }
  auto seen = run_task([&]() -> boost::asio::awaitable<std::pair<std::size_t, std::string>> {
    std::size_t frame_bytes = 0;
    std::string last_close;
    while (auto item = co_await host.messages.recv()) {
      if (auto* f = std::get_if<OutFrame>(&*item)) frame_bytes += f->bytes->size();
      if (auto* c = std::get_if<OutClose>(&*item)) last_close = c->reason;
    }
    co_return std::make_pair(frame_bytes, last_close);
  }());
  EXPECT_EQ(seen.second, "backlog");
  EXPECT_LE(seen.first, limits.peer_backlog_bytes) << "what was queued never passed the bound";
}

TEST(LivePeers, AWebSocketPeerThatStopsReadingIsCutPastItsBacklog) {
  net::LiveNetLimits limits;
  limits.peer_backlog_bytes = 1 << 20;
  // Persons come in without pairing or the host's approval, so the peer is a plain client.
  LiveServerWorld w(limits, true, "127.0.0.1", [](kl::live::LiveServerConfig& c) {
    c.skip_pairing = true;
    c.open = true;
  });
  ASSERT_TRUE(w.server) << w.error;
  using namespace kl::live;
  using namespace kl::live::test;
  auto host = net::open_local_peer(*w.server);
  net::send_local_message(w.server->inbox, host.conn,
                          encode_envelope(msg("hello", hello_body("host", {{"app", Value("halvoric")}}))));
  const auto log = w.dir.path() / "peer.txt";
  const auto resume = w.dir.path() / "resume";
  Peer peer(peer_command(w, "stall", resume.string()) + " > '" + log.string() + "'");
  ASSERT_TRUE(eventually([&] { return read_text(log) == "ready\n"; })) << read_text(log);

  // The host window locks and unlocks 3,000 keys at a time (about 100 KB a message), each
  // announced to every participant; it reads every announcement before it sends the next, so
  // only the peer that does not read falls behind: past the socket buffers and its backlog.
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("key-number-" + std::to_string(i) + std::string(20, 'k'));
  auto seen = run_task([&]() -> boost::asio::awaitable<std::string> {
    std::optional<std::uint64_t> stalled;
    for (int round = 0; round < 500; ++round) {
      net::send_local_message(w.server->inbox, host.conn,
                              encode_envelope(msg(round % 2 == 0 ? "lock" : "unlock", body({{"keys", texts(keys)}}))));
      for (;;) {
        auto item = co_await host.messages.recv();
        if (!item) co_return "the host's connection ended";
        if (auto* c = std::get_if<OutClose>(&*item)) co_return "the host was closed: " + c->reason;
        auto e = decode_envelope(*std::get<OutFrame>(*item).bytes);
        if (e->t == "locks") break;
        if (e->t != "peer") continue;
        auto state = msg_get_str(e->b, "state");
        auto c = msg_get_u64(e->b, "c");
        if (state == "in") stalled = c;
        if (state == "gone" && c == stalled) co_return "gone after " + std::to_string(round) + " rounds";
      }
    }
    co_return "never cut";
  }());
  EXPECT_TRUE(seen.starts_with("gone")) << seen;
  // Reading again, the peer finds its connection cut: no close frame came after the frames it
  // was owed (1006), as the server's writer could not get one out.
  write_file(resume, "");
  EXPECT_TRUE(eventually([&] { return read_text(log) == "ready\nclose 1006\n"; })) << read_text(log);
}

}  // namespace
