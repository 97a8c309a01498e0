// The relay client against a relay double on npm `ws` (127.0.0.1): what it says and reads, the
// joiners it brings to the session, lost connections, final closes, the back-off, stops, a relay
// that never answers, "wss" with a CA made by openssl for the test; then the page commands
// through the registry and a real live server with a host page.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "kl/build_config.hpp"

#include "base/detached.hpp"
#include "live_pages/live_world.hpp"
#include "live_reach/relay_wire.hpp"
#include "relay_world.hpp"
#include "support/shell_fixture.hpp"

namespace kl {
namespace {

using namespace kltest;
namespace lnet = live::net;

json text(const std::string& t) { return {{"text", t}}; }
json binary(const std::string& hex) { return {{"binary", hex}}; }
json close_with(int code, const std::string& reason) { return {{"close", code}, {"reason", reason}}; }

std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST(RelayClient, OneConnectionBothWays) {
  RelayDouble relay;
  SessionStandIn session;
  const std::string room = "R00M2345";
  relay.on_connect(room, {
                             text(R"({"t":"ready","room":"ABCD2345","max_clients":+12})"),
                             text(R"({"t" :"ready","room":"XXXX2345"})"),  // a blank before the colon
                             text(R"({"x":1})"),                           // no kind
                             text(R"({"t":"welcome"})"),                   // a kind nobody reads
                             text(R"({"t":"closed","reason":"maintenance"})"),
                             binary("0100000007"),      // joined 7
                             binary("00000000076869"),  // data from 7
                             binary("0000000009ff"),    // data from a client never announced
                             binary("00000000"),        // shorter than a head
                             binary("0300000007"),      // a kind that does not exist
                             binary("0100000008"),      // joined 8
                             binary("0100000008"),      // joined 8 again: the first one is gone
                             binary("0000000008aa"),    // data from the second 8
                             binary("0200000009"),      // left, unknown
                             binary("0200000007"),      // left 7
                         });
  lnet::Watched<bool> stop(false);
  const std::string ticket = "a\"b\\c\x01\x1f\xc3\xa9z";
  session.start(relay.url(room), stop, {}, ticket);

  ASSERT_TRUE(session.saw("gone 1"));
  const std::vector<std::string> expected = {
      "relay state=ready room=ABCD2345 max_clients=12",
      "relay state=closing reason=maintenance",
      "new 1 relay",
      "message 1 6869",
      "new 2 relay",
      "gone 2",
      "new 3 relay",
      "message 3 aa",
      "gone 1",
  };
  EXPECT_EQ(session.seen, expected);

  // The registration, byte for byte, is the first message.
  auto sent = relay.wait_events(room, "text", 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(text_of_hex(sent[0]["hex"]), "{\"t\":\"host\",\"ticket\":\"a\\\"b\\\\c\\u0001\\u001f\xc3\xa9z\"}");

  // The session speaks to joiner 8 (connection 3): a frame, then its close.
  auto frame = std::make_shared<const Bytes>(to_bytes("frame"));
  session.channels.at(3).items.put(live::OutFrame{frame});
  session.channels.at(3).items.put(live::OutClose{"bad frame: whatever"});
  auto from_host = relay.wait_events(room, "binary", 2);
  ASSERT_EQ(from_host.size(), 2u);
  EXPECT_EQ(from_host[0]["hex"], "0000000008" + hex_of(to_bytes("frame")));
  EXPECT_EQ(from_host[1]["hex"], "0200000008");

  // A stop says goodbye, closes without a status, and lets the session forget the joiner.
  stop.set(true);
  ASSERT_TRUE(session.saw("relay state=stopped"));
  auto texts = relay.wait_events(room, "text", 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(text_of_hex(texts[1]["hex"]), R"({"t":"end"})");
  auto closes = relay.wait_events(room, "close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], 1005);
  EXPECT_LT(position(session.seen, "gone 3"), position(session.seen, "relay state=stopped"));
  EXPECT_GE(position(session.seen, "gone 3"), 0);
  // The ticket is in no status.
  for (const auto& s : session.statuses()) EXPECT_EQ(s.find("a\"b"), std::string::npos) << s;
}

TEST(RelayClient, LostConnectionsAndFinalCloses) {
  struct Row {
    const char* room;
    json end;
    const char* final_status;  // empty: the connection was lost and is tried again
  } rows[] = {
      {"L0ST1000", close_with(1000, "bye"), ""},
      {"L0STN0NE", json{{"close", nullptr}}, ""},
      {"L0STF1N0", json{{"fin", true}}, ""},
      {"F1NA4401", close_with(4401, "no such ticket"), "relay state=closed code=4401 reason=no such ticket"},
      {"F1NA4004", close_with(4004, ""), "relay state=closed code=4004 reason="},
      {"F1NA4005", close_with(4005, "gone"), "relay state=closed code=4005 reason=gone"},
  };
  RelayDouble relay;
  for (const auto& r : rows) {
    SessionStandIn session;
    relay.on_connect(r.room, {binary("0100000001"), binary("0100000002"), binary("0100000003")});
    lnet::Watched<bool> stop(false);
    session.start(relay.url(r.room), stop);
    ASSERT_TRUE(session.saw("new 3 relay")) << r.room;
    relay.on_connect(r.room, json::array());
    relay.act(r.room, {r.end});
    if (*r.final_status) {
      ASSERT_TRUE(session.saw(r.final_status)) << r.room;
      // No further attempt: past the first back-off the relay has seen one connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      EXPECT_EQ(relay.wait_events(r.room, "connect", 1).size(), 1u) << r.room;
      EXPECT_EQ(session.statuses(), std::vector<std::string>{r.final_status}) << r.room;
    } else {
      ASSERT_TRUE(session.saw("relay state=reconnecting")) << r.room;
      // Every joiner is gone to the session before the client says it reconnects.
      const auto at = position(session.seen, "relay state=reconnecting");
      for (const char* gone : {"gone 1", "gone 2", "gone 3"}) {
        EXPECT_GE(position(session.seen, gone), 0) << r.room << " " << gone;
        EXPECT_LT(position(session.seen, gone), at) << r.room << " " << gone;
      }
      // Registered afresh, with the same ticket, after the first back-off.
      auto again = relay.wait_events(r.room, "text", 2);
      ASSERT_EQ(again.size(), 2u) << r.room;
      EXPECT_EQ(again[1]["hex"], again[0]["hex"]);
      EXPECT_NE(again[1]["conn"], again[0]["conn"]);
    }
    stop.set(true);
    if (!*r.final_status) {
      EXPECT_TRUE(session.saw("relay state=stopped")) << r.room;
    }
  }
}

TEST(RelayClient, AConnectionItFailsStillTellsTheRelayWhy) {
  // A message past the client's bound while the relay keeps sending: the client's close frame
  // (1009) must reach the relay, not be destroyed by a reset of the socket it closed.
  RelayDouble relay;
  const std::string room = "B1G02345";
  relay.on_connect(room, {binary(std::string(4096, '0')), json{{"flood", {{"count", 400}, {"size", 65536}}}}});
  SessionStandIn session;
  lnet::Watched<bool> stop(false);
  RelayOptions options;
  options.limits.client_message_max = 1024;
  options.first_backoff = std::chrono::hours(1);
  session.start(relay.url(room), stop, options);
  ASSERT_TRUE(session.saw("relay state=reconnecting"));
  auto closes = relay.wait_events(room, "close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["code"], 1009);
  stop.set(true);
  EXPECT_TRUE(session.saw("relay state=stopped"));
}

// The relay's bounds are the LAN peers' own: reading pauses while the joiners' frames the
// session has not taken reach the pause bound, and a joiner past the connection cap is dropped.
TEST(RelayClient, ReadingPausesWhileTheSessionHoldsItsJoinersFrames) {
  RelayDouble relay;
  const std::string room = "PAU52345";
  // Joiner 0, then 64 frames of 16,384 bytes from it (its data: 16,379 bytes each).
  relay.on_connect(room, {binary("0100000000"), json{{"flood", {{"count", 64}, {"size", 16384}}}}});
  SessionStandIn session;
  RelayOptions options;
  options.limits.inbox_pause_bytes = 65536;
  lnet::Watched<bool> stop(false);
  session.start(relay.url(room), stop, options);

  // The session takes nothing in: what waits in its inbox keeps its credit.
  std::vector<lnet::LiveServerCommand> held;
  auto frames_held = [&] {
    while (auto c = session.inbox.try_recv()) held.push_back(std::move(*c));
    return std::count_if(held.begin(), held.end(),
                         [](const auto& c) { return std::holds_alternative<lnet::PeerMessage>(c); });
  };
  ASSERT_TRUE(eventually([&] { return frames_held() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Four messages reach the bound exactly (4 x 16,384 bytes): no fifth is read.
  EXPECT_EQ(frames_held(), 4);
  held.clear();
  std::size_t messages = 0;
  EXPECT_TRUE(eventually([&] {
    session.drain();
    messages = std::count_if(session.seen.begin(), session.seen.end(),
                             [](const std::string& s) { return s.rfind("message ", 0) == 0; });
    return messages == 60;
  })) << "the rest, once the session took the first: "
      << messages;
  stop.set(true);
  EXPECT_TRUE(session.saw("relay state=stopped"));
}

TEST(RelayClient, AJoinerPastTheConnectionCapIsDropped) {
  RelayDouble relay;
  const std::string room = "CAP02345";
  relay.on_connect(room, {binary("0100000001"), binary("0100000002"), binary("0100000003"),
                          binary("0000000003aa"),  // from the joiner that was turned away
                          binary("0200000001"), binary("0100000004")});
  SessionStandIn session;
  RelayOptions options;
  options.limits.max_connections = 2;
  lnet::Watched<bool> stop(false);
  session.start(relay.url(room), stop, options);
  ASSERT_TRUE(session.saw("new 3 relay"));
  EXPECT_EQ(session.seen, (std::vector<std::string>{"new 1 relay", "new 2 relay", "gone 1", "new 3 relay"}))
      << "joiner 3 found both places taken; joiner 4 took the place joiner 1 left";
  auto dropped = relay.wait_events(room, "binary", 1);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["hex"], "0200000003");
  stop.set(true);
  EXPECT_TRUE(session.saw("relay state=stopped"));
}

// A relay that reads nothing holds the joiner's frames in the joiner's own channel, where the
// session's backlog bound cuts it: the pump stops waiting for room and the relay is told to drop
// the joiner. The frames still in the channel never go out.
TEST(RelayClient, AJoinerCutWhileTheRelayReadsNothingIsDropped) {
  RelayDouble relay;
  const std::string room = "SL0W2345";
  relay.on_connect(room, {binary("0100000001"), json{{"pause", true}}});
  SessionStandIn session;
  RelayOptions options;
  options.limits.inbox_pause_bytes = 65536;
  lnet::Watched<bool> stop(false);
  session.start(relay.url(room), stop, options);
  ASSERT_TRUE(session.saw("new 1 relay"));

  const std::size_t count = 512;
  auto frame = std::make_shared<const Bytes>(Bytes(65536, 0x5a));
  auto& channel = session.channels.at(1);
  for (std::size_t i = 0; i < count; ++i) channel.items.put(live::OutFrame{frame});
  // Until the pump stops taking frames: the socket and the writer's queue are full.
  std::size_t before = 0;
  ASSERT_TRUE(eventually([&] {
    const auto now = channel.items.queued_bytes();
    const bool still = now == before && now > 0;
    before = now;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return still;
  }));
  channel.abort();
  relay.act(room, {json{{"resume", true}}});

  auto drop = relay.wait_events(room, "binary", 0);
  ASSERT_TRUE(eventually([&] {
    drop = relay.wait_events(room, "binary", 0);
    return !drop.empty() && drop.back()["hex"] == "0200000001";
  })) << (drop.empty() ? std::string("nothing") : drop.back().dump());
  EXPECT_LT(drop.size() - 1, count) << "frames after the cut went out";
  for (std::size_t i = 0; i + 1 < drop.size(); ++i) ASSERT_EQ(drop[i]["hex"], "0000000001") << i;

  // The relay connection carries on for the others.
  relay.act(room, {binary("0100000002")});
  ASSERT_TRUE(session.saw("new 2 relay"));
  session.channels.at(2).items.put(live::OutFrame{std::make_shared<const Bytes>(to_bytes("hi"))});
  EXPECT_TRUE(eventually([&] {
    auto all = relay.wait_events(room, "binary", 0);
    return !all.empty() && all.back()["hex"] == "0000000002" + hex_of(to_bytes("hi"));
  }));
  EXPECT_TRUE(session.statuses().empty()) << "the relay connection was never lost";
  stop.set(true);
  EXPECT_TRUE(session.saw("relay state=stopped"));
}

TEST(RelayClient, BackOffReturnsToItsStartOnlyAfterReady) {
  struct Row {
    const char* room;
    json on_connect;
    std::vector<long> waits;
  } rows[] = {
      // A relay that takes the connection and drops it at once never earns the quick retry.
      {"ACC3PT00", {close_with(1000, "")}, {20, 40, 80, 80, 80}},
      {"READY000", {text(R"({"t":"ready"})"), close_with(1000, "")}, {20, 20, 20, 20, 20}},
  };
  RelayDouble relay;
  for (const auto& r : rows) {
    SessionStandIn session;
    relay.on_connect(r.room, r.on_connect);
    std::mutex lock;
    std::vector<long> waits;
    RelayOptions options;
    options.first_backoff = std::chrono::milliseconds(20);
    options.longest_backoff = std::chrono::milliseconds(80);
    options.on_wait = [&](std::chrono::milliseconds d) {
      std::lock_guard guard(lock);
      waits.push_back(long(d.count()));
    };
    lnet::Watched<bool> stop(false);
    session.start(relay.url(r.room), stop, options);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(lock);
      return waits.size() >= r.waits.size();
    }));
    stop.set(true);
    ASSERT_TRUE(session.saw("relay state=stopped"));
    std::lock_guard guard(lock);
    waits.resize(r.waits.size());
    EXPECT_EQ(waits, r.waits) << r.room;
  }
}

TEST(RelayClient, FailedAttemptsAndStops) {
  RelayDouble relay;
  std::uint16_t free_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    free_port = a.local_endpoint().port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(free_port) + "/live/relay/host/AAAA2345";
  const std::string silent = "ws://127.0.0.1:" + relay.port.at("silent") + "/live/relay/host/AAAA2345";
  {
    // A refused connection: its error, then the plain status, then the wait.
    SessionStandIn session;
    lnet::Watched<bool> stop(false);
    RelayOptions options;
    options.first_backoff = std::chrono::hours(1);
    session.start(refused, stop, options);
    ASSERT_TRUE(session.saw("relay state=reconnecting"));
    auto statuses = session.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "relay state=reconnecting error=Connection refused");
    // A stop during a long wait ends the client at once.
    stop.set(true);
    EXPECT_TRUE(session.saw("relay state=stopped"));
  }
  {
    // A relay that never answers: the attempt has the join's deadline.
    SessionStandIn session;
    lnet::Watched<bool> stop(false);
    RelayOptions options;
    options.limits.connect_deadline = std::chrono::milliseconds(300);
    options.first_backoff = std::chrono::hours(1);
    session.start(silent, stop, options);
    ASSERT_TRUE(session.saw("relay state=reconnecting error=timed out"));
    stop.set(true);
    EXPECT_TRUE(session.saw("relay state=stopped"));
  }
  {
    // A stop ends an attempt under way at once, however long its deadline.
    SessionStandIn session;
    lnet::Watched<bool> stop(false);
    RelayOptions options;
    options.limits.connect_deadline = std::chrono::hours(1);
    session.start(silent, stop, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.set(true);
    ASSERT_TRUE(session.saw("relay state=stopped"));
    EXPECT_EQ(session.statuses(), std::vector<std::string>{"relay state=stopped"});
  }
}

TEST(RelayClient, SecureRelayTrustsOnlyTheSystemStoreUnlessATestCaIsGiven) {
  if constexpr (!build::test_build) GTEST_SKIP() << "only a test build trusts a CA named by KL_TEST_CA_FILE";
  RelayDouble relay(true);
  const std::string room = "TLS02345";
  relay.on_connect(room, {text(R"({"t":"ready","room":"TLS02345","max_clients":"3"})")});
  {
    SessionStandIn session;
    lnet::Watched<bool> stop(false);
    RelayOptions options;
    options.first_backoff = std::chrono::hours(1);
    session.start(relay.url(room, "tls"), stop, options);
    ASSERT_TRUE(session.saw("relay state=reconnecting"));
    auto statuses = session.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].rfind("relay state=reconnecting error=", 0), 0u) << statuses[0];
    EXPECT_NE(statuses[0].find("certificate verify failed"), std::string::npos) << statuses[0];
    EXPECT_TRUE(relay.events(room).empty());
    stop.set(true);
    EXPECT_TRUE(session.saw("relay state=stopped"));
  }
  test::ScopedEnv ca("KL_TEST_CA_FILE", (relay.dir / "ca.pem").string());
  SessionStandIn session;
  lnet::Watched<bool> stop(false);
  session.start(relay.url(room, "tls"), stop);
  EXPECT_TRUE(session.saw("relay state=ready room=TLS02345 max_clients=3"));
  stop.set(true);
  EXPECT_TRUE(session.saw("relay state=stopped"));
}

// ---------------------------------------------------------------------------------------------
// The page commands, with the registry and a real live server.

const std::string host_window = "app-korvelin-1";

struct RelayPages {
  RelayDouble relay;
  std::string website = "http://127.0.0.1:" + relay.port.at("plain");
  // The registry's delay before a closed session's server and relay stop: short, since the
  // two hundred rounds below each wait it out once.
  LiveWorld w{std::chrono::milliseconds(20), true, website};
  RelayCommands context;

  explicit RelayPages(RelayOptions options = {}) : context{w.registry, website, std::move(options)} {
    w.table.add(relay_commands(context));
  }
  std::string url(const std::string& room) { return relay.url(room); }
  std::string relay_call(const std::string& window, const std::string& url, const std::string& ticket) {
    return w.call("kl_live_relay", window, {{"args", {{"url", url}, {"ticket", ticket}}}}).text();
  }
};

// The next "relay" status the host page receives.
std::string next_status(PageSide& page) { return status_line(page.until("relay")); }

TEST(RelayCommands, RefusalsComeFirstAndChangeNothing) {
  RelayPages p;
  const std::string good = p.url("ABCD2345");
  struct Row {
    const char* window;
    std::string url;
    std::string ticket;
    const char* answer;
  } rows[] = {
      {"main", good, "t", "not_allowed: app windows only"},
      {"app-korvelin-1", p.url("abcd2345"), "t", "not_allowed: not the site's relay"},
      {"app-korvelin-1", p.url("ABCD234"), "t", "not_allowed: not the site's relay"},
      {"app-korvelin-1", "ws://127.0.0.1:1/live/relay/join/ABCD2345", "t", "not_allowed: not the site's relay"},
      {"app-korvelin-1", good, "", "error: bad ticket"},
      {"app-korvelin-1", good, std::string(257, 'x'), "error: bad ticket"},
      {"app-korvelin-1", good, std::string(255, 'x') + "\xc3\xa9", "error: bad ticket"},
      {"app-korvelin-1", good, std::string(256, 'x'), "error: no session in this window"},
  };
  for (const auto& r : rows) EXPECT_EQ(p.relay_call(r.window, r.url, r.ticket), r.answer) << r.answer;
  EXPECT_EQ(p.w.call("kl_live_relay_stop", host_window).text(), "null");
  EXPECT_EQ(p.w.call("kl_live_relay_stop", "main").text(), "not_allowed: app windows only");
  EXPECT_EQ(p.w.call("kl_live_relay", host_window, {{"args", {{"url", good}}}}).text(),
            "invalid args `args` for command `kl_live_relay`: missing field `ticket`");
  EXPECT_TRUE(p.relay.events("ABCD2345").empty());
}

// One window's session with the relay: ready, a joiner dropped, a second start that ends the
// first client, a stop, and the session's own stop ending the last client.
void through_the_windows_session(RelayPages& p, const std::string& window, const std::string& room) {
  p.relay.on_connect(room, {text("{\"t\":\"ready\",\"room\":\"" + room + "\",\"max_clients\":\"20\"}")});
  const std::string ready = "relay state=ready room=" + room + " max_clients=20";
  const auto id = p.w.open(window, {{"kind", "local"}}).json().get<std::uint64_t>();
  PageSide page{p.w, window, id};
  page.say(host_hello("korvelin"));
  ASSERT_EQ(page.until("welcome").t, "welcome");

  EXPECT_EQ(p.relay_call(window, p.url(room), "ticket-1"), "null");
  ASSERT_EQ(next_status(page), ready);

  // A joiner whose first frame is no envelope: the session drops it, the relay hears so.
  p.relay.act(room, {binary("0100000005"), binary("0000000005c1")});
  auto dropped = p.relay.wait_events(room, "binary", 1);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["hex"], "0200000005");

  // A second start ends the first client and connects anew.
  EXPECT_EQ(p.relay_call(window, p.url(room), "ticket-2"), "null");
  std::vector<std::string> seen = {next_status(page), next_status(page)};
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen, (std::vector<std::string>{ready, "relay state=stopped"}));
  auto connects = p.relay.wait_events(room, "connect", 2);
  ASSERT_EQ(connects.size(), 2u);
  auto closes = p.relay.wait_events(room, "close", 1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["conn"], connects[0]["conn"]);

  EXPECT_EQ(p.w.call("kl_live_relay_stop", window).text(), "null");
  ASSERT_EQ(next_status(page), "relay state=stopped");
  EXPECT_EQ(p.relay.wait_events(room, "close", 2).size(), 2u);

  // The window's session stopping ends its relay too, after the registry's delay.
  EXPECT_EQ(p.relay_call(window, p.url(room), "ticket-3"), "null");
  ASSERT_EQ(next_status(page), ready);
  EXPECT_EQ(p.w.call("kl_live_close", window, {{"id", id}}).text(), "null");
  auto last = p.relay.wait_events(room, "close", 3);
  ASSERT_EQ(last.size(), 3u);
}

// Two hundred rounds in one world, each in a window and a room of its own, so that a client
// that ends without a word now and then shows.
TEST(RelayCommands, ThroughTheWindowsSession) {
  RelayPages p;
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int round = 0; round < 200 && !::testing::Test::HasFailure(); ++round) {
    std::string room = "H0ST";
    for (int shift = 15; shift >= 0; shift -= 5) room += alphabet[(round >> shift) & 31];
    SCOPED_TRACE("round " + std::to_string(round));
    through_the_windows_session(p, "app-korvelin-" + std::to_string(round + 1), room);
  }
}

// The lines of detached tasks' ends, kept while a test runs.
struct TaskLines {
  std::mutex lock;
  std::vector<std::string> lines;
  TaskLines() {
    set_task_log([this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    });
  }
  ~TaskLines() { set_task_log({}); }
  std::vector<std::string> copy() {
    std::lock_guard guard(lock);
    return lines;
  }
};

TEST(RelayCommands, AClientThatThrowsIsLoggedAndTheWindowHearsItStopped) {
  TaskLines log;
  RelayOptions options;
  // The wait before the next attempt is where this client is made to throw.
  options.on_wait = [](std::chrono::milliseconds) { throw std::runtime_error("made to throw before its wait"); };
  RelayPages p(options);
  const std::string room = "THR0W234";
  p.relay.on_connect(room, {text(R"({"t":"ready","room":"THR0W234"})"), close_with(1000, "")});
  const auto id = p.w.open(host_window, {{"kind", "local"}}).json().get<std::uint64_t>();
  PageSide page{p.w, host_window, id};
  page.say(host_hello("korvelin"));
  ASSERT_EQ(page.until("welcome").t, "welcome");
  EXPECT_EQ(p.relay_call(host_window, p.url(room), "ticket"), "null");
  EXPECT_EQ(next_status(page), "relay state=ready room=THR0W234 max_clients=0");
  EXPECT_EQ(next_status(page), "relay state=reconnecting");
  EXPECT_EQ(next_status(page), "relay state=stopped");
  EXPECT_EQ(log.copy(), std::vector<std::string>{"task relay client ended: made to throw before its wait"});
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

using namespace kltest;

TEST(RelayCommands, TheProgramsTableAndTheTestBuildsWebsite) {
  if constexpr (!build::test_build) GTEST_SKIP() << "only a test build takes the website's base from KL_TEST_SITE";
  // A test build takes the website's base from KL_TEST_SITE; the relay is then that site's.
  RelayDouble relay;
  const std::string room = "APP02345";
  relay.on_connect(room, {text(R"({"t":"ready"})")});
  test::ScopedEnv site("KL_TEST_SITE", "http://127.0.0.1:" + relay.port.at("plain"));
  ShellWorld w;
  w.minimal_states(true);
  const std::string window = "app-korvelin-1";
  EXPECT_EQ(w.call("kl_live_relay", window, {{"args", {relay.url(room), "t"}}}).text(),
            "error: no session in this window");
  EXPECT_EQ(w.call("kl_live_relay", window, {{"args", {"wss://korvelin.app/live/relay/host/" + room, "t"}}}).text(),
            "not_allowed: not the site's relay");
  auto opened = w.call("kl_live_open", window, {{"args", {{"kind", "local"}}}});
  ASSERT_TRUE(opened.json().is_number()) << opened.text();
  EXPECT_EQ(w.call("kl_live_relay", window, {{"args", {relay.url(room), "t"}}}).text(), "null");
  auto sent = relay.wait_events(room, "text", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of_hex(sent[0]["hex"]), R"({"t":"host","ticket":"t"})");
  EXPECT_EQ(w.call("kl_live_relay_stop", window).text(), "null");
  EXPECT_EQ(relay.wait_events(room, "close", 1).size(), 1u);
}

}  // namespace
}  // namespace kl
