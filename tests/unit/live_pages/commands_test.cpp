// The live page commands against real live servers: gates, opens and their refusals, the first
// record, sends and receives, closing, the (shortened) stop, a new server while the old one
// serves, a destroyed window's transports, export and start elsewhere.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "live/live_test_util.hpp"
#include "live/run_task.hpp"
#include "live_pages/records.hpp"
#include "live_pages/transports.hpp"
#include "live_world.hpp"

namespace kl {
namespace {

using namespace kltest;
using live::Value;

const std::string host = "app-korvelin-1";

std::uint64_t id_of(const RecordedReply& r) { return r.json().get<std::uint64_t>(); }

bool port_refuses(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return ec.failed();
}

TEST(LiveCommands, GatesAndTheEmptySession) {
  LiveWorld w;
  struct Row {
    const char* name;
    const char* window;
    const char* answer;
  } rows[] = {
      {"kl_live_session", "main", "not_allowed: app windows only"},
      {"kl_live_session", "popup-1", "not_allowed: app windows only"},
      {"kl_live_session", "app-", R"({"running":false,"port":0,"addrs":[],"app":""})"},
      {"kl_live_session", host.c_str(), R"({"running":false,"port":0,"addrs":[],"app":""})"},
      {"kl_live_export", "main", "not_allowed: app windows only"},
      {"kl_live_export", host.c_str(), "error: no session in this window"},
      {"kl_live_close", "main", "null"},  // no gate, and nothing to close
  };
  for (const auto& r : rows) {
    Json args = Json::object();
    if (std::string(r.name) == "kl_live_close") args["id"] = 99u;
    EXPECT_EQ(w.call(r.name, r.window, args).text(), r.answer) << r.name << " " << r.window;
  }
  LiveWorld off(std::chrono::hours(1), false);
  EXPECT_EQ(off.call("kl_live_session", host).text(), "off: not the suite");
  EXPECT_EQ(off.open(host, {{"kind", "local"}}).text(), "off: not the suite");
  EXPECT_EQ(off.raw("kl_live_start_from", host, Bytes{0x80}).text(), "off: not the suite");
}

TEST(LiveCommands, OpenRefusalsUseUpIds) {
  LiveWorld w;
  struct Row {
    Json args;
    const char* answer;
  } rows[] = {
      {{{"kind", "Local"}}, "error: kind is local or join"},
      {{{"kind", "join"}, {"url", "ws://host:0/live"}}, "not_allowed: not a live session's address"},
      {{{"kind", "join"}, {"url", "wss://site.example/live/relay/host/0123ABCD"}},
       "not_allowed: not a live session's address"},
      {{{"kind", "local"}, {"app", "brenmoor"}}, "not_allowed: another app's session"},
      {{{"url", "x"}}, "invalid args `args` for command `kl_live_open`: missing field `kind`"},
      {Json::array({"local", "", 7}),
       "invalid args `args` for command `kl_live_open`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(w.open(host, r.args).text(), r.answer) << r.args.dump();
  // Four refusals that reached the id took 1 to 4; the argument errors took none.
  EXPECT_EQ(w.open(host, {{"kind", "local"}, {"app", "korvelin"}}).text(), "5");
  EXPECT_EQ(w.open("main", {{"kind", "local"}}).text(), "not_allowed: app windows only");
}

TEST(LiveCommands, LocalTransportReachesItsSession) {
  LiveWorld w;
  const auto id = id_of(w.open(host, {{"kind", "local"}, {"schema", 1u}}));
  // The first receive answers at once, beginning with the open record.
  auto first = w.call("kl_live_recv", host, {{"id", id}}).bytes();
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0, 0, 0, 0, 0}));

  auto info = w.call("kl_live_session", host).json();
  EXPECT_EQ(info["running"], true);
  EXPECT_NE(info["port"], 0);
  EXPECT_EQ(info["addrs"], Json::array({"10.0.0.7", "192.168.1.5"}));
  EXPECT_EQ(info["app"], "korvelin");
  EXPECT_EQ(w.open(host, {{"kind", "local"}}).text(), "busy: this window already has a session");
  EXPECT_EQ(
      w.raw("kl_live_start_from", host, Bytes{0x81, 0xa3, 'a', 'p', 'p', 0xa8, 'k', 'o', 'r', 'v', 'e', 'l', 'i', 'n'})
          .text(),
      "busy: this window already has a session");

  PageSide page{w, host, id};
  page.say(host_hello("korvelin"));
  auto welcome = page.until("welcome");
  ASSERT_EQ(welcome.t, "welcome");
  EXPECT_EQ(live::msg_get_str(welcome.b, "role").value_or(""), "host");
  page.say(message("invite"));
  auto code = page.until("code");
  ASSERT_EQ(code.t, "code");
  EXPECT_EQ(live::msg_get_str(code.b, "code").value_or("").size(), 8u);
}

TEST(LiveCommands, SendAndReceiveRefusals) {
  LiveWorld w;
  const auto id = id_of(w.open(host, {{"kind", "local"}}));
  const std::string sid = std::to_string(id);
  struct Row {
    Payload body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string window;
    const char* answer;
  } rows[] = {
      {Bytes{}, {}, host, "missing id"},
      {Bytes{}, {{"x-kl-live", "x1"}}, host, "missing id"},
      {Bytes{}, {{"x-kl-live", "18446744073709551616"}}, host, "missing id"},
      {Json("text"), {{"x-kl-live", sid}}, host, "expected bytes"},
      {Bytes{}, {{"x-kl-live", sid}}, "app-korvelin-2", "closed: no such connection"},
      {Bytes{}, {{"x-kl-live", "9999"}}, host, "closed: no such connection"},
      {Bytes{0, 0, 0, 5, 'a', 'b', 'c'}, {{"x-kl-live", sid}}, host, "error: truncated batch"},
      {Bytes{0, 0, 0, 0, 7}, {{"x-kl-live", "+" + sid}}, host, "null"},
      {Json::object({{"b64", "AAAAAA=="}}), {{"x-kl-live", sid}}, host, "null"},
  };
  for (const auto& r : rows) EXPECT_EQ(w.raw("kl_live_send", r.window, r.body, r.headers).text(), r.answer);

  // Another window's transport: the gone record, and a close that changes nothing.
  auto gone = w.call("kl_live_recv", "app-korvelin-2", {{"id", id}}).bytes();
  EXPECT_EQ(gone.size(), 31u);
  EXPECT_EQ(records_of(gone).at(0).text(), R"({"code":0,"reason":"gone"})");
  EXPECT_EQ(w.call("kl_live_close", "app-korvelin-2", {{"id", id}}).text(), "null");
  EXPECT_EQ(w.call("kl_live_session", host).json()["running"], true);
  EXPECT_EQ(w.call("kl_live_close", host, {{"id", "x"}}).text(),
            "invalid args `id` for command `kl_live_close`: invalid type: string \"x\", expected an unsigned integer");
}

TEST(LiveCommands, ClosingTheLocalTransportStopsTheSessionAfterTheShortenedStop) {
  LiveWorld w(std::chrono::milliseconds(200));
  const auto id = id_of(w.open(host, {{"kind", "local"}}));
  const auto port = w.call("kl_live_session", host).json()["port"].get<std::uint16_t>();
  EXPECT_FALSE(port_refuses(port));
  EXPECT_EQ(w.call("kl_live_close", host, {{"id", id}}).text(), "null");
  // Gone from the registry at once; the server itself stops after the delay.
  EXPECT_EQ(w.call("kl_live_session", host).text(), R"({"running":false,"port":0,"addrs":[],"app":""})");
  EXPECT_TRUE(eventually([&] { return port_refuses(port); }));
  EXPECT_EQ(records_of(w.call("kl_live_recv", host, {{"id", id}}).bytes()).at(0).text(),
            R"({"code":0,"reason":"gone"})");
}

TEST(LiveCommands, ANewServerWhileTheOldOneServesItsPeers) {
  LiveWorld w;
  const auto id = id_of(w.open(host, {{"kind", "local"}}));
  const auto port = w.call("kl_live_session", host).json()["port"].get<std::uint16_t>();
  // Another window joins over the network.
  const std::string joiner = "app-korvelin-2";
  const auto join =
      id_of(w.open(joiner, {{"kind", "join"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/live"}}));
  auto opened = w.recv(joiner, join);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0].kind, 0);

  w.call("kl_live_close", host, {{"id", id}});
  const auto again = id_of(w.open(host, {{"kind", "local"}}));
  EXPECT_EQ(again, id + 2);
  const auto info = w.call("kl_live_session", host).json();
  EXPECT_EQ(info["running"], true);
  EXPECT_NE(info["port"].get<std::uint16_t>(), port);
  // The old server still serves its peer: a join to it opens.
  EXPECT_FALSE(port_refuses(port));
  const auto second =
      id_of(w.open(joiner, {{"kind", "join"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/live"}}));
  EXPECT_EQ(w.recv(joiner, second).at(0).kind, 0);
}

TEST(LiveCommands, ADestroyedWindowClosesItsJoinsAndLocalTransportAndStopsItsSession) {
  LiveWorld w(std::chrono::milliseconds(100));
  const std::string other = "app-korvelin-7";
  id_of(w.open(other, {{"kind", "local"}}));
  const auto other_port = w.call("kl_live_session", other).json()["port"].get<std::uint16_t>();
  const std::string url = "ws://127.0.0.1:" + std::to_string(other_port) + "/live";

  const auto local = id_of(w.open(host, {{"kind", "local"}}));
  const auto port = w.call("kl_live_session", host).json()["port"].get<std::uint16_t>();
  const auto a = id_of(w.open(host, {{"kind", "join"}, {"url", url}}));
  const auto b = id_of(w.open(host, {{"kind", "join"}, {"url", url}}));
  for (auto id : {a, b}) EXPECT_EQ(w.recv(host, id).at(0).kind, 0);

  w.registry.on_window_destroyed(host);
  for (auto id : {local, a, b})
    EXPECT_EQ(records_of(w.call("kl_live_recv", host, {{"id", id}}).bytes()).at(0).text(),
              R"({"code":0,"reason":"gone"})");
  EXPECT_EQ(w.call("kl_live_session", host).json()["running"], false);
  EXPECT_TRUE(eventually([&] { return port_refuses(port); }));
  // The other window's session goes on; an open of the destroyed window registers nothing:
  // a join's id names no transport, so its socket is never made.
  EXPECT_EQ(w.call("kl_live_session", other).json()["running"], true);
  // Refused before any server is made for it, whichever call asks.
  for (auto busy : {LiveRegistry::Busy::local_or_start, LiveRegistry::Busy::server_or_start}) {
    auto claim = w.registry.claim(host, busy);
    ASSERT_FALSE(claim) << "a server would start for a destroyed window";
    EXPECT_EQ(claim.error(), "error: the session has stopped");
  }
  EXPECT_EQ(w.open(host, {{"kind", "local"}}).text(), "error: the session has stopped");
  const auto late = id_of(w.open(host, {{"kind", "join"}, {"url", url}}));
  EXPECT_EQ(records_of(w.call("kl_live_recv", host, {{"id", late}}).bytes()).at(0).text(),
            R"({"code":0,"reason":"gone"})");
}

// A sink whose bytes in flight to the page leave `room` bytes for each answer.
struct RoomSink : ReplySink {
  std::uint64_t room;
  std::shared_ptr<std::string> seen;
  RoomSink(std::uint64_t r, std::shared_ptr<std::string> s) : room(r), seen(std::move(s)) {}
  void json_text(std::string text) override { *seen = "json " + text; }
  void bytes(Bytes b) override {
    *seen = "records";
    for (auto& r : records_of(b)) *seen += " " + r.text();
  }
  void error(std::string text) override { *seen = "error " + text; }
  bool reserve(std::uint64_t size) override { return size <= room; }
};

// A receive takes from the queue only the records its sink has room for; the rest waits for the
// next receive, and a first record without room answers busy and stays.
TEST(LiveReceives, AnAnswerTakesOnlyWhatItsSinkHasRoomFor) {
  auto events = live::net::make_queue<TransportEvent>(event_weight);
  auto inbox = std::make_shared<TransportInbox>();
  inbox->events = std::move(events.receiver);
  for (auto m : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) events.sender.put(TransportMessage{to_bytes(m)});
  events.sender.put(TransportClose{"bye", 4000});
  // Nothing more comes: a receive that took too much ends at once instead of waiting.
  events.sender.reset();
  const std::string close = R"({"code":4000,"reason":"bye"})";
  // A record is 5 bytes and its body.
  struct Row {
    std::uint64_t room;
    std::string seen;
  } rows[] = {
      {14, "error " + std::string(busy_error)}, {15, "records aaaaaaaaaa"},
      {44, "records bbbbbbbbbb cccccccccc"},    {5 + close.size() - 1, "error " + std::string(busy_error)},
      {5 + close.size(), "records " + close},
  };
  for (const auto& r : rows) {
    auto seen = std::make_shared<std::string>();
    auto answer = std::make_shared<Answer>(std::make_unique<RoomSink>(r.room, seen));
    run_task([&]() -> boost::asio::awaitable<int> {
      co_await receive_from_inbox(inbox, answer);
      co_return 0;
    }());
    EXPECT_EQ(*seen, r.seen) << r.room;
  }
}

// The window's page on its local transport, said hello as host and welcomed.
PageSide hosting_page(LiveWorld& w, const std::string& window) {
  PageSide page{w, window, id_of(w.open(window, {{"kind", "local"}}))};
  page.say(host_hello("korvelin"));
  EXPECT_EQ(page.until("welcome").t, "welcome");
  return page;
}

TEST(LiveCommands, ExportThenStartElsewhere) {
  LiveWorld w;
  auto page = hosting_page(w, host);
  auto exported = w.call("kl_live_export", host);
  ASSERT_EQ(exported.kind(), RecordedReply::Kind::bytes) << exported.text();
  const Bytes state = exported.bytes();

  struct Row {
    std::string window;
    Payload body;
    const char* answer;  // "" for a running session
  } rows[] = {
      {"app-halvoric-3", state, "not_allowed: another app's session"},
      {"app-korvelin-4", Bytes{}, "error: not a session state"},
      {"app-korvelin-4", Bytes{0x91, 0x01}, "not_allowed: another app's session"},
      {"app-korvelin-4", Json(1), "expected bytes"},
      {"app-korvelin-4",
       Bytes{0x82, 0xa3, 'a', 'p', 'p', 0xa8, 'k', 'o', 'r', 'v', 'e', 'l', 'i', 'n', 0xa1, 'v', 0x01},
       "error: not a session state"},
      {"main", state, "not_allowed: app windows only"},
      {"app-korvelin-4", state, ""},
      {"app-korvelin-4", state, "busy: this window already has a session"},
  };
  for (const auto& r : rows) {
    auto got = w.raw("kl_live_start_from", r.window, r.body);
    if (*r.answer) {
      EXPECT_EQ(got.text(), r.answer) << r.window;
      continue;
    }
    auto info = got.json();
    EXPECT_EQ(info["running"], true) << got.text();
    EXPECT_NE(info["port"], w.call("kl_live_session", host).json()["port"]);
    EXPECT_EQ(info["app"], "korvelin");
  }
  // The restored session takes its window's page as a local connection, and exports again.
  const auto restored = id_of(w.open("app-korvelin-4", {{"kind", "local"}}));
  EXPECT_EQ(w.recv("app-korvelin-4", restored).at(0).kind, 0);
  EXPECT_EQ(w.call("kl_live_export", "app-korvelin-4").kind(), RecordedReply::Kind::bytes);
  // A refused start leaves no entry behind.
  EXPECT_EQ(w.call("kl_live_session", "app-halvoric-3").json()["running"], false);
}

// The deepest edit an editor may send (its `ops` reach the frame's last level, 1023) sits one
// level deeper in the state record; the record still reads back and the session started from it
// hands the edit on as it was sent.
TEST(LiveCommands, TheDeepestEditReadsBackFromTheRecord) {
  LiveWorld w;
  auto page = hosting_page(w, host);
  // {t: "edit", n: 1, b: {label: "deep", touched: [], ops: 1,021 nested arrays}}: the envelope is
  // level 1, the body level 2, the outermost array of `ops` level 3 and the innermost 1023.
  auto edit = live::test::hx(
      "83 a1 74 a4 65 64 69 74 a1 6e 01 a1 62 83 a5 6c 61 62 65 6c a4 64 65 65 70"
      " a7 74 6f 75 63 68 65 64 90 a3 6f 70 73");
  const Bytes ops = [] {
    Bytes b(1021, 0x91);
    b.back() = 0x90;
    return b;
  }();
  edit.insert(edit.end(), ops.begin(), ops.end());
  ASSERT_TRUE(live::decode_envelope(edit).ok());
  w.send(host, page.id, {edit});
  auto committed = page.until("commit");
  ASSERT_EQ(committed.t, "commit");

  auto exported = w.call("kl_live_export", host);
  ASSERT_EQ(exported.kind(), RecordedReply::Kind::bytes) << exported.text();
  const auto restored_window = "app-korvelin-5";
  auto started = w.raw("kl_live_start_from", restored_window, exported.bytes());
  ASSERT_EQ(started.json()["running"], true) << started.text();

  auto next = hosting_page(w, restored_window);
  auto replayed = next.until("commit");
  ASSERT_EQ(replayed.t, "commit");
  EXPECT_EQ(replayed.q, 1u);
  EXPECT_EQ(live::encode_value(*live::msg_get(replayed.b, "ops")), ops);
}

}  // namespace
}  // namespace kl
