// Render links on 127.0.0.1: a window's node and another window's connection to it, raw TCP
// peers for the handshake rules, and npm `ws` peers on both ends for how each end reaches the
// page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/beast/websocket/stream.hpp>

#include "render_world.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

const std::string node_window = "app-korvelin-1";
const std::string peer_window = "app-halvoric-1";
const std::string gone_record = R"({"code":0,"reason":"gone"})";

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The npm peer's printed lines, once `line` is among them.
bool printed(const std::string& path, const std::string& line) {
  return ("\n" + read_file(path)).find("\n" + line + "\n") != std::string::npos;
}

const std::string render_peer_script = "node " + source_path("tests/unit/render/render_peer.mjs");

// A node of `node_window` and a connection from `peer_window`, each side's transport id.
struct Link {
  std::uint16_t port = 0;
  std::uint64_t outgoing = 0, incoming = 0;
};

Link linked(RenderWorld& w) {
  Link l;
  l.port = w.advertise(node_window);
  EXPECT_GT(l.port, 0);
  auto c = w.connect(peer_window, "127.0.0.1", l.port);
  EXPECT_EQ(c.kind(), RecordedReply::Kind::json) << c.text();
  if (c.kind() == RecordedReply::Kind::json) l.outgoing = c.json().get<std::uint64_t>();
  l.incoming = w.accept(node_window);
  return l;
}

TEST(RenderLinks, MessagesBothWaysUpToTheBound) {
  RenderWorld w;
  auto l = linked(w);
  ASSERT_NE(l.incoming, 0u);
  EXPECT_NE(l.outgoing, l.incoming) << "each side's transport has an id of its own";
  for (auto [window, id] : {std::pair{node_window, l.incoming}, std::pair{peer_window, l.outgoing}}) {
    auto first = w.recv(window, id);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].kind, 0) << "the first record is the open record";
    EXPECT_TRUE(first[0].body.empty());
  }
  struct Row {
    std::size_t size;
    const char* reason;
  } rows[] = {{10, "a small message"}, {0, "an empty message"}, {render_message_max, "exactly 8 MiB passes"}};
  for (const auto& r : rows) {
    EXPECT_EQ(w.send(peer_window, l.outgoing, filled(r.size, 7)).text(), "null") << r.reason;
    EXPECT_EQ(w.next_message(node_window, l.incoming), filled(r.size, 7)) << r.reason << ", to the node";
    EXPECT_EQ(w.send(node_window, l.incoming, filled(r.size, 9)).text(), "null") << r.reason;
    EXPECT_EQ(w.next_message(peer_window, l.outgoing), filled(r.size, 9)) << r.reason << ", from the node";
  }
  EXPECT_EQ(w.send(peer_window, l.outgoing, filled(render_message_max + 1, 1)).text(), "error: message too large");
  EXPECT_EQ(w.send(node_window, l.incoming, filled(render_message_max + 1, 1)).text(), "error: message too large");
}

TEST(RenderLinks, ACloseFromThePageEndsTheOtherSideWithoutAStatus) {
  RenderWorld w;
  auto l = linked(w);
  ASSERT_NE(l.incoming, 0u);
  EXPECT_EQ(w.close(node_window, l.incoming), "null");
  auto records = w.until_closed(peer_window, l.outgoing);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().text(), R"({"code":1005,"reason":""})") << "a close frame without a status";
  auto after = w.recv(node_window, l.incoming);
  ASSERT_EQ(after.size(), 1u) << "no close record of its own: the transport is gone";
  EXPECT_EQ(after[0].text(), gone_record);
  EXPECT_EQ(w.close(node_window, l.incoming), "null") << "a second close does nothing";
  // The node takes its next peer.
  auto again = w.connect(peer_window, "127.0.0.1", l.port);
  ASSERT_EQ(again.kind(), RecordedReply::Kind::json) << again.text();
  EXPECT_NE(w.accept(node_window), 0u);
}

TEST(RenderLinks, AnotherWindowsTransportIsOutOfReach) {
  RenderWorld w;
  auto l = linked(w);
  ASSERT_NE(l.incoming, 0u);
  const std::string other = "app-brenmoor-2";
  const std::string gone_bytes = std::string("\x02\x00\x00\x00\x1a", 5) + gone_record;
  struct Row {
    const char* command;
    std::string answer;
  } rows[] = {
      {"send", "closed: no such connection"},
      {"recv", gone_bytes},
      {"close", "null"},
  };
  for (const auto& r : rows) {
    std::string got;
    if (std::string(r.command) == "send") got = w.send(other, l.incoming, to_bytes("x")).text();
    if (std::string(r.command) == "recv")
      got = to_string(w.call("kl_render_recv", other, {{"id", l.incoming}}).bytes());
    if (std::string(r.command) == "close") got = w.close(other, l.incoming);
    EXPECT_EQ(got, r.answer) << r.command;
  }
  // The owner's transport is untouched.
  EXPECT_EQ(w.send(peer_window, l.outgoing, to_bytes("still")).text(), "null");
  EXPECT_EQ(w.next_message(node_window, l.incoming), to_bytes("still"));
}

TEST(RenderLinks, TheGateOfEveryCommand) {
  RenderWorld suite;
  RenderWorld off(false);
  struct Row {
    RenderWorld& world;
    std::string window;
    std::string answer;  // of every command but kl_render_close, which answers null
  } rows[] = {
      {suite, "main", "not_allowed: app windows only"},
      {suite, "popup-1", "not_allowed: app windows only"},
      {suite, "account", "not_allowed: app windows only"},
      {off, "app-korvelin-1", "off: not the suite"},
  };
  for (auto& r : rows) {
    auto& w = r.world;
    EXPECT_EQ(w.call("kl_render_advertise", r.window, {{"args", {{"tag", "A7"}}}}).text(), r.answer) << r.window;
    EXPECT_EQ(w.call("kl_render_unadvertise", r.window).text(), r.answer) << r.window;
    EXPECT_EQ(w.call("kl_render_accept", r.window).text(), r.answer) << r.window;
    EXPECT_EQ(w.call("kl_render_recv", r.window, {{"id", 1}}).text(), r.answer) << r.window;
    EXPECT_EQ(w.send(r.window, 1, to_bytes("x")).text(), r.answer) << r.window;
    EXPECT_EQ(w.connect(r.window, "127.0.0.1", 80).text(), r.answer) << r.window;
    EXPECT_EQ(w.call("kl_render_browse", r.window, {{"args", Json::object()}}).text(), r.answer) << r.window;
    EXPECT_EQ(w.close(r.window, 1), "null") << r.window;
  }
}

TEST(RenderLinks, ConnectChecksTheAddressFirst) {
  RenderWorld w;
  struct Row {
    const char* host;
    std::uint16_t port;
    const char* answer;  // a prefix of the answer
  } rows[] = {
      {"printer.local", 80, "not_allowed: an address, not a name"},
      {"", 80, "not_allowed: an address, not a name"},
      {"fe80::1%eth0", 80, "not_allowed: an address, not a name"},
      {"8.8.8.8", 80, "not_allowed: this network's computers only"},
      {"::ffff:8.8.8.8", 80, "not_allowed: this network's computers only"},
      {"0.0.0.0", 80, "not_allowed: this network's computers only"},
      {"10.0.0.7", 0, "error: bad port"},
      {"[[::1]]", 0, "error: bad port"},
  };
  for (const auto& r : rows) EXPECT_EQ(w.connect(peer_window, r.host, r.port).text(), r.answer) << r.host;
  // Nobody listens on a port that was just let go.
  std::uint16_t free_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    free_port = a.local_endpoint().port();
  }
  EXPECT_EQ(w.connect(peer_window, "127.0.0.1", free_port).text().rfind("connect: ", 0), 0u);
}

// A page that does not read holds the other page back: the node's socket task stops reading
// while its queue for the page is full, and the sending page's sends then wait for room.
TEST(RenderLinks, APageThatDoesNotReadHoldsTheSenderBack) {
  auto options = render_options(nullptr);
  options.limits.event_queue_bytes = std::size_t(1) << 20;
  RenderWorld w(true, options);
  auto l = linked(w);
  ASSERT_NE(l.incoming, 0u);
  const std::size_t mib = std::size_t(1) << 20;
  std::size_t answered = 0;
  std::optional<RecordedReply> held;
  for (std::size_t i = 0; i < 64 && !held; ++i) {
    auto reply = w.start("kl_render_send", peer_window, filled(mib, std::uint8_t(i)),
                         {{"x-kl-render", std::to_string(l.outgoing)}});
    if (reply.wait_for(3000)) {
      ASSERT_EQ(reply.text(), "null");
      ++answered;
    } else {
      held = reply;
    }
  }
  ASSERT_TRUE(held) << "all " << answered << " MiB went out while the node's page read nothing";
  // Reading on the node's side makes room again, in order and whole.
  std::size_t next = 0;
  while (!held->wait_for(10)) {
    for (auto& r : w.recv(node_window, l.incoming)) {
      if (r.kind != 1) continue;
      ASSERT_EQ(r.body, filled(mib, std::uint8_t(next))) << "message " << next;
      ++next;
    }
  }
  EXPECT_EQ(held->text(), "null");
  EXPECT_GE(next, 1u);
}

// Message sizes and bounds in weights, for the queues on either side of a link.
struct BoundRow {
  std::size_t size;
  std::size_t k;
};
const BoundRow bound_rows[] = {{0, 300}, {1, 300}, {std::size_t(1) << 20, 3}};

// Each message weighs its bytes and a fixed cost, so empty, 1-byte and 1 MiB messages stop at
// the same bound: the message that reaches it goes in and the next waits. For a bound of k
// weights the node's queue holds k messages, for one byte more k + 1; reading lets the rest
// through, in order.
TEST(RenderLinks, EmptyAndLargeMessagesStopAtTheSameBound) {
  for (const auto& r : bound_rows) {
    for (std::size_t past : {0, 1}) {
      const std::size_t weight = queued_message_cost + r.size;
      auto options = render_options(nullptr);
      options.limits.event_queue_bytes = r.k * weight + past;
      RenderWorld w(true, options);
      auto l = linked(w);
      ASSERT_NE(l.incoming, 0u);
      ASSERT_EQ(w.recv(node_window, l.incoming).size(), 1u) << "the open record alone";
      auto inbox = w.nodes.transport_of(l.incoming, node_window)->inbox;
      const std::size_t held = r.k + past, sent = held + 3;
      // One at a time, as the page sends them; those past the bound wait on the way (the
      // sending side's queue, TCP, the node's reader).
      for (std::size_t i = 0; i < sent; ++i)
        ASSERT_EQ(w.send(peer_window, l.outgoing, filled(r.size, std::uint8_t(i))).text(), "null");
      const auto why = bound_row(r.size, r.k, past);
      expect_held_at_the_bound([&] { return inbox->events.queued_bytes(); }, held * weight, why);
      std::size_t next = 0;
      for (int round = 0; round < 200 && next < sent; ++round)
        for (auto& m : w.recv(node_window, l.incoming)) {
          ASSERT_EQ(m.kind, 1) << why;
          ASSERT_EQ(m.body, filled(r.size, std::uint8_t(next))) << why << ", message " << next;
          ++next;
        }
      EXPECT_EQ(next, sent) << why;
    }
  }
}

// A node that takes the handshake of one connection and then reads nothing: its receive
// buffer, made small, fills and stays full, so the connecting side's writes stop.
struct DeafNode {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws;
  std::thread taker;
  std::uint16_t port = 0;

  DeafNode() {
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ws.emplace(std::move(s));
      ws->async_accept([](boost::system::error_code) {});
    });
    // Ends once the handshake is done, or when no peer came.
    taker = std::thread([this] { io.run_for(std::chrono::seconds(20)); });
  }
  ~DeafNode() {
    if (taker.joinable()) taker.join();
    boost::system::error_code ec;
    if (ws) ws->next_layer().close(ec);
  }
  void handshake_done() { taker.join(); }
};

// The same bound on the way out. The connecting side's socket task takes a message larger
// than the node's buffer and its own send buffer hold together, and waits on it; behind it the
// page's queue holds k weights (k + 1 for a byte more) and the next send waits.
TEST(RenderLinks, EmptyAndLargeMessagesStopAtTheSameBoundOnTheWayOut) {
  for (const auto& r : bound_rows) {
    for (std::size_t past : {0, 1}) {
      const std::size_t weight = queued_message_cost + r.size;
      auto options = render_options(nullptr);
      options.limits.event_queue_bytes = r.k * weight + past;
      RenderWorld w(true, options);
      DeafNode node;
      auto c = w.connect(peer_window, "127.0.0.1", node.port);
      node.handshake_done();
      ASSERT_EQ(c.kind(), RecordedReply::Kind::json) << c.text();
      const auto id = c.json().get<std::uint64_t>();
      const auto why = bound_row(r.size, r.k, past);
      auto entry = w.nodes.transport_of(id, peer_window);
      ASSERT_TRUE(entry);
      ASSERT_EQ(w.send(peer_window, id, filled(render_message_max, 0xee)).text(), "null");
      ASSERT_TRUE(eventually([&] { return entry->outgoing.queued_bytes() == 0; }, std::chrono::seconds(20)))
          << why << ": the socket task never took the large message";
      const std::size_t held = r.k + past;
      for (std::size_t i = 0; i < held; ++i)
        ASSERT_EQ(w.send(peer_window, id, filled(r.size, std::uint8_t(i))).text(), "null") << why << ", message " << i;
      auto next = w.start("kl_render_send", peer_window, filled(r.size, 0xff), {{"x-kl-render", std::to_string(id)}});
      expect_held_at_the_bound([&] { return entry->outgoing.queued_bytes(); }, held * weight, why);
      EXPECT_FALSE(next.wait_for(0)) << why << ": the send past the bound went in";
    }
  }
}

TEST(RenderNodeHandshake, PathsAndOrigins) {
  RenderWorld w;
  const auto port = w.advertise(node_window);
  ASSERT_GT(port, 0);
  struct Row {
    std::string request;
    std::string answer;  // the start of what the node writes
  } rows[] = {
      {RawPeer::upgrade("/render/"), "HTTP/1.1 404 Not Found\r\n\r\nnot found"},
      {RawPeer::upgrade("/Render"), "HTTP/1.1 404 Not Found\r\n\r\nnot found"},
      {RawPeer::upgrade("/render", "Origin: http://site.example\r\n"), "HTTP/1.1 403 Forbidden\r\n\r\nforbidden"},
      {RawPeer::upgrade("/render?x=1"), "HTTP/1.1 101 Switching Protocols\r\n"},
  };
  for (const auto& r : rows) {
    // A refused handshake frees the node at once; the next peer may still find it busy for
    // a moment, so each row tries until it is admitted to the handshake.
    std::string got;
    ASSERT_TRUE(eventually([&] {
      RawPeer peer(port);
      peer.write(r.request);
      got = peer.read_head();
      // Only a refusal ends the connection; an upgraded one would keep the read waiting.
      if (!got.starts_with("HTTP/1.1 101")) got += peer.read_all();
      return !got.empty();
    }));
    EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << r.request;
    if (r.answer.starts_with("HTTP/1.1 404") || r.answer.starts_with("HTTP/1.1 403")) {
      EXPECT_EQ(got, r.answer) << "no headers, the body alone";
    }
  }
}

TEST(RenderNodeHandshake, OnePeerAtATimeAndASilentPeerIsDropped) {
  auto options = render_options(nullptr);
  options.limits.handshake_wait = std::chrono::milliseconds(300);
  RenderWorld w(true, options);
  const auto port = w.advertise(node_window);
  ASSERT_GT(port, 0);

  RawPeer first(port);
  first.write(RawPeer::upgrade("/render"));
  ASSERT_EQ(first.read_head().rfind("HTTP/1.1 101", 0), 0u);
  const auto id = w.accept(node_window);
  ASSERT_NE(id, 0u);

  RawPeer second(port);
  second.write(RawPeer::upgrade("/render"));
  EXPECT_EQ(second.read_all(), "") << "closed on arrival while a peer is connected";

  EXPECT_EQ(w.close(node_window, id), "null");
  EXPECT_EQ(first.read_all(), std::string("\x88\x00", 2)) << "a close frame without a status, then the end";

  RawPeer silent(port);
  EXPECT_EQ(silent.read_all(), "") << "no handshake in time: dropped";

  // The dropped peer sees its end a moment before the node is free again.
  EXPECT_TRUE(eventually([&] {
    RawPeer next(port);
    next.write(RawPeer::upgrade("/render"));
    return next.read_head().starts_with("HTTP/1.1 101");
  })) << "the node admits its next peer";
}

TEST(RenderNodeHandshake, SlowHeadsNeverKeepThePeerOut) {
  // Two places for heads, one for each address; their deadline is far away, so only the
  // places decide.
  auto options = render_options(nullptr);
  options.limits.handshake_wait = std::chrono::minutes(10);
  options.limits.max_heads = 2;
  options.limits.max_heads_per_address = 1;
  RenderWorld w(true, options);
  const auto port = w.advertise(node_window);
  ASSERT_GT(port, 0);
  const std::string half_head = "GET /render HTTP/1.1\r\n";
  RawPeer slow_a(port, "127.0.0.1", "127.0.0.2"), slow_b(port, "127.0.0.1", "127.0.0.3");
  slow_a.write(half_head);
  slow_b.write(half_head);
  {
    RawPeer again(port, "127.0.0.1", "127.0.0.2");
    again.write(half_head);
    EXPECT_EQ(again.read_all(), "") << "one past the address's bound";
  }
  RawPeer peer(port, "127.0.0.1", "127.0.0.4");
  peer.write(RawPeer::upgrade("/render"));
  EXPECT_TRUE(peer.read_head().starts_with("HTTP/1.1 101")) << "the slow heads do not hold the node's peer";
  EXPECT_NE(w.accept(node_window), 0u);
  EXPECT_EQ(slow_a.read_all(), "") << "the oldest head made room";
  // The other slow head still has its place; finished, it finds the node busy.
  slow_b.write(RawPeer::upgrade("/render").substr(half_head.size()));
  EXPECT_EQ(slow_b.read_all(), "") << "closed unanswered: one peer at a time";
}

TEST(RenderNode, UnadvertiseAnswersAWaitingAcceptWithNull) {
  RenderWorld w;
  ASSERT_GT(w.advertise(node_window), 0);
  auto waiting = w.start("kl_render_accept", node_window, Json::object());
  EXPECT_EQ(w.call("kl_render_unadvertise", node_window).text(), "null");
  ASSERT_TRUE(waiting.wait_for(60000));
  EXPECT_EQ(waiting.text(), "null");
  EXPECT_EQ(w.call("kl_render_accept", node_window).text(), "null") << "no node any more";
  EXPECT_GT(w.advertise(node_window), 0) << "a new advertise succeeds";
}

// npm `ws` on the other end: how each kind of end reaches the page, and a message past the
// bound from either side.
struct ServePeers {
  test::TempFolder dir;
  std::map<std::string, std::uint16_t> port;
  std::unique_ptr<Peer> peer;
  std::string log;

  explicit ServePeers(const std::string& modes) {
    const std::string out = (dir / "ports").string();
    log = (dir / "log").string();
    peer = std::make_unique<Peer>(render_peer_script + " serve " + out + " " + modes + " > " + log);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    std::ifstream in(out);
    std::string mode;
    std::uint16_t p;
    while (in >> mode >> p) port[mode] = p;
  }
};

struct DialPeer {
  test::TempFolder dir;
  std::string log = (dir / "log").string();
  Peer peer;
  DialPeer(std::uint16_t port, const std::string& mode, const std::string& path = "/render")
      : peer(render_peer_script + " dial ws://127.0.0.1:" + std::to_string(port) + path + " " + mode + " > " +
             (dir / "log").string()) {}
};

struct EndRow {
  const char* mode;
  const char* close;  // the close record's JSON; "" when only its code is fixed (0)
};
const EndRow end_rows[] = {
    {"done", R"({"code":1000,"reason":"done"})"},
    {"nostatus", R"({"code":1005,"reason":""})"},
    {"fin", R"({"code":1006,"reason":"closed"})"},
    {"rst", ""},
};

void expect_end(const std::vector<Record>& records, const EndRow& r) {
  ASSERT_FALSE(records.empty()) << r.mode;
  if (*r.close)
    EXPECT_EQ(records.back().text(), r.close) << r.mode;
  else
    EXPECT_EQ(Json::parse(records.back().text())["code"], 0) << records.back().text();
}

TEST(RenderPeers, EndsOfANodesPeer) {
  RenderWorld w;
  const auto port = w.advertise(node_window);
  ASSERT_GT(port, 0);
  for (const auto& r : end_rows) {
    DialPeer dial(port, r.mode);
    const auto id = w.accept(node_window);
    ASSERT_NE(id, 0u) << r.mode;
    expect_end(w.until_closed(node_window, id), r);
  }
}

TEST(RenderPeers, EndsOfAConnectedNode) {
  ServePeers peers("done nostatus fin rst");
  RenderWorld w;
  for (const auto& r : end_rows) {
    auto c = w.connect(peer_window, "127.0.0.1", peers.port[r.mode]);
    ASSERT_EQ(c.kind(), RecordedReply::Kind::json) << c.text();
    expect_end(w.until_closed(peer_window, c.json().get<std::uint64_t>()), r);
  }
}

std::vector<std::string> message_sizes(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.kind == 1 ? std::to_string(r.body.size()) : r.text());
  return out;
}

TEST(RenderPeers, AMessagePastTheBoundEndsTheLinkWith1009OnBothSides) {
  const std::vector<std::string> seen = {"", "10", "8388608", R"({"code":1009,"reason":"message too large"})"};
  {
    RenderWorld w;
    const auto port = w.advertise(node_window);
    ASSERT_GT(port, 0);
    DialPeer dial(port, "big");
    const auto id = w.accept(node_window);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(message_sizes(w.until_closed(node_window, id)), seen) << "the node's page";
    EXPECT_TRUE(eventually([&] { return printed(dial.log, "close 1009 "); }, std::chrono::seconds(20)))
        << read_file(dial.log);
  }
  {
    ServePeers peers("big");
    RenderWorld w;
    auto c = w.connect(peer_window, "127.0.0.1", peers.port["big"]);
    ASSERT_EQ(c.kind(), RecordedReply::Kind::json) << c.text();
    EXPECT_EQ(message_sizes(w.until_closed(peer_window, c.json().get<std::uint64_t>())), seen) << "the connecting page";
    EXPECT_TRUE(eventually([&] { return printed(peers.log, "close 1009 "); }, std::chrono::seconds(20)))
        << read_file(peers.log);
  }
}

TEST(RenderPeers, ABrowserPagesSocketIsRefusedALibrarysIsNot) {
  RenderWorld w;
  const auto port = w.advertise(node_window);
  ASSERT_GT(port, 0);
  // npm `ws` sends no Origin of its own; a raw peer that does is a browser page's socket.
  RawPeer browser(port);
  browser.write(RawPeer::upgrade("/render", "Origin: https://elsewhere.example\r\n"));
  EXPECT_EQ(browser.read_all(), "HTTP/1.1 403 Forbidden\r\n\r\nforbidden");
  DialPeer dial(port, "hold");
  ASSERT_TRUE(eventually([&] { return printed(dial.log, "open"); })) << read_file(dial.log);
  EXPECT_NE(w.accept(node_window), 0u);
}

}  // namespace
}  // namespace kl
