// The live server's HTTP side over raw sockets on 127.0.0.1: request heads read in pieces and
// bounded, the routes, the exact answer bytes, streamed files, the WebSocket upgrade rules and
// the connection caps.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "live/net/files.hpp"
#include "live_server_world.hpp"
#include "support/peers.hpp"

namespace {

using namespace kltest;
using namespace std::chrono_literals;
namespace net = kl::live::net;

std::string head(std::string_view status, std::string_view type, std::size_t length) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "Connection: close\r\n\r\n";
}

std::string get(std::string_view target, std::string_view method = "GET", std::string_view more = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(more) + "\r\n";
}

std::string redirect(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

const std::string page = "<!doctype html><HTML><HEAD lang=\"en\"><title>x</title>";
const std::string marked =
    "<!doctype html><HTML><HEAD lang=\"en\">" + std::string(net::live_meta_marker) + "<title>x</title>";

TEST(LiveServer, AnswersFilesRedirectsAndRefusalsWithExactBytes) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "index.html", page);
  write_file(w.root / "app" / "index.html", page);
  write_file(w.root / "a.txt", "hello");
  write_file(w.root / ".git" / "config", "secret");
  const std::string not_found = head("404 Not Found", "text/plain; charset=utf-8", 9);
  struct Row {
    std::string request;
    std::string answer;
    const char* why;
  } rows[] = {
      {get("/"), head("200 OK", "text/html; charset=utf-8", marked.size()) + marked, "the marker after the head tag"},
      {get("/", "HEAD"), head("200 OK", "text/html; charset=utf-8", marked.size()), "HEAD: the GET's length, no body"},
      {get("/a.txt?x=1#y"), head("200 OK", "text/plain; charset=utf-8", 5) + "hello", "query and fragment cut"},
      {get("/app"), redirect("/app/"), "a folder gets its slash"},
      {get("/app?room=1"), redirect("/app/"), "the query is not carried"},
      {get("//app"), redirect("/app/"), "leading slashes collapse"},
      {get("/app/"), head("200 OK", "text/html; charset=utf-8", marked.size()) + marked, ""},
      {get("/missing"), not_found + "Not found", ""},
      {get("/missing", "HEAD"), not_found, "HEAD: no body"},
      {get("/.git/config"), not_found + "Not found", "hidden"},
      {get("/live"), not_found + "Not found", "/live without an upgrade is a file request"},
      {get("/a.txt", "POST"), head("405 Method Not Allowed", "text/plain", 0), ""},
      {get("/a.txt", "get"), head("405 Method Not Allowed", "text/plain", 0), "methods are case-sensitive"},
      {get("/x", "PUT"), head("405 Method Not Allowed", "text/plain", 0), ""},
  };
  for (auto& r : rows) EXPECT_EQ(w.exchange(r.request), r.answer) << r.request << r.why;
}

TEST(LiveServer, WithoutARootEveryFileIsMissing) {
  LiveServerWorld w({}, false);
  ASSERT_TRUE(w.server) << w.error;
  EXPECT_EQ(w.exchange(get("/index.html")), head("404 Not Found", "text/plain; charset=utf-8", 9) + "Not found");
}

TEST(LiveServer, StreamsLargeFilesWithTheSameBytes) {
  net::LiveNetLimits limits;
  limits.file_piece = 4096;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  write_file(w.root / "big.bin", big);
  EXPECT_EQ(w.exchange(get("/big.bin")), head("200 OK", "application/octet-stream", big.size()) + big);
  // A page longer than the marker's window is marked once, the rest unchanged.
  const std::string long_page = page + std::string(100'000, 'x');
  write_file(w.root / "long.html", long_page);
  const std::string long_marked = marked + std::string(100'000, 'x');
  EXPECT_EQ(w.exchange(get("/long.html")),
            head("200 OK", "text/html; charset=utf-8", long_marked.size()) + long_marked);
}

TEST(LiveServer, ReadsTheHeadInPiecesWithinItsBounds) {
  net::LiveNetLimits limits;
  limits.head_deadline = 2s;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "a.txt", "hello");
  const std::string ok = head("200 OK", "text/plain; charset=utf-8", 5) + "hello";

  // 16,000 bytes of head, sent in pieces, is served.
  std::string request = "GET /a.txt HTTP/1.1\r\nX-Pad: ";
  request += std::string(16'000 - request.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 16'000u);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < request.size(); at += 1000) pieces.push_back(request.substr(at, 1000));
  EXPECT_EQ(w.exchange(pieces), ok);

  // More than 16,384 bytes without the blank line: dropped without an answer, although the
  // blank line follows (at byte 18,500, after the server has read past the bound).
  std::string long_head = "GET /a.txt HTTP/1.1\r\nX-Pad: " + std::string(18'500, 'p');
  long_head.resize(18'500);
  EXPECT_EQ(w.exchange(long_head + "\r\n\r\n"), "");
  {
    // 16,385 bytes without the blank line, the connection left open: the bound, not a read's
    // limit (here longer than the client waits), ends it.
    net::LiveNetLimits patient;
    patient.head_deadline = 1h;
    LiveServerWorld bounded(patient);
    ASSERT_TRUE(bounded.server) << bounded.error;
    RawClient c(bounded.port());
    ASSERT_TRUE(c.send(long_head.substr(0, 16'385)));
    EXPECT_TRUE(c.ended_by_server());
  }

  // A head whose every piece comes soon after the last, but which takes longer than the
  // deadline in all, is dropped at the deadline.
  RawClient slow(w.port());
  const auto began = std::chrono::steady_clock::now();
  const std::string drip = "GET /a.txt HTTP/1.1\r\nX-Pad: " + std::string(40, 'p');
  bool cut = false;
  for (char c : drip) {
    if (!slow.send(std::string(1, c))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!cut) slow.send("\r\n\r\n");
  EXPECT_EQ(slow.read_all(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "not before the deadline";

  // Heads that are not text, or have no request line, are dropped.
  EXPECT_EQ(w.exchange("GET /a.txt HTTP/1.1\r\nX: \xff\r\n\r\n"), "");
  EXPECT_EQ(w.exchange("\r\n\r\n"), "");
  EXPECT_EQ(w.exchange("GET\r\n\r\n"), "");
}

// An upgrade request for `target`; `more` adds header lines.
std::string upgrade(std::string_view target, std::string_view upgrade_value = "websocket", std::string_view more = "",
                    std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " + std::string(upgrade_value) +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(more) + "\r\n";
}

std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(LiveServer, UpgradeMatrix) {
  LiveServerWorld w;
  ASSERT_TRUE(w.server) << w.error;
  struct Row {
    std::string request;
    std::string status;  // the answer's first line, "" when closed without one
    const char* why;
  } rows[] = {
      {upgrade("/live"), "HTTP/1.1 101 Switching Protocols", ""},
      {upgrade("/live?room=1"), "HTTP/1.1 101 Switching Protocols", "the query is cut"},
      {upgrade("/live", " WebSocket "), "HTTP/1.1 101 Switching Protocols", "any case, blanks around"},
      {upgrade("/live", "websocket, h2c"), "HTTP/1.1 404 Not Found", "a list is not the upgrade: a file request"},
      {upgrade("/other"), "HTTP/1.1 404 Not Found", "another path is a file request"},
      {upgrade("/live", "websocket", "", "POST"), "HTTP/1.1 400 Bad Request", "the handshake refuses a POST"},
      {upgrade("/live", "websocket", "Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden", "a foreign page"},
      {upgrade("/live", "websocket", "Origin: http://127.0.0.1\r\n"), "HTTP/1.1 101 Switching Protocols",
       "a page this server served"},
      {upgrade("/live", "websocket", "Origin: https://127.0.0.1\r\n"), "HTTP/1.1 403 Forbidden", "another scheme"},
      {upgrade("/live").replace(upgrade("/live").find("Version: 13"), 11, "Version: 12"),
       "HTTP/1.1 426 Upgrade Required", "version 13 only"},
  };
  for (auto& r : rows) {
    RawClient c(w.port());
    ASSERT_TRUE(c.send(r.request));
    EXPECT_EQ(status_of(c.read_until("\r\n\r\n")), r.status) << r.request << r.why;
  }
}

TEST(LiveServer, CapsHeadsPerPeerAddress) {
  net::LiveNetLimits limits;
  limits.max_heads_per_address = 2;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "a.txt", "hello");
  const std::string ok = head("200 OK", "text/plain; charset=utf-8", 5) + "hello";
  {
    RawClient first(w.port()), second(w.port());
    // Both are taken in before the third arrives: each has sent a piece the server has read.
    ASSERT_TRUE(first.send("GET /a.txt HTTP/1.1\r\n") && second.send("GET /a.txt HTTP/1.1\r\n"));
    RawClient third(w.port());
    EXPECT_EQ(third.read_all(), "") << "one more is closed on arrival";
    ASSERT_TRUE(first.send("\r\n"));
    EXPECT_EQ(first.read_all(), ok);
  }
  // Places come back when connections end.
  EXPECT_TRUE(eventually([&] { return w.exchange(get("/a.txt")) == ok; }));
}

auto loopback(int n) { return htonl(INADDR_LOOPBACK + static_cast<in_addr_t>(n)); }

TEST(LiveServer, SlowHeadsNeverShutOutAMember) {
  // The default places: 16 loopback addresses with 32 slow heads each fill every place for
  // heads. The heads' deadline is far away, so only the places decide.
  net::LiveNetLimits limits;
  ASSERT_EQ(limits.max_heads, 512u);
  ASSERT_EQ(limits.max_heads_per_address, 32u);
  limits.head_deadline = 10min;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "a.txt", "hello");
  const std::string ok = head("200 OK", "text/plain; charset=utf-8", 5) + "hello";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 512; ++i) {
    held.push_back(std::make_unique<RawClient>(w.port(), loopback(i / 32)));
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send("GET /a.txt HTTP/1.1\r\n")) << i;
  }
  // A 33rd slow head from an address that holds 32 is closed on arrival.
  {
    RawClient one_more(w.port(), loopback(0));
    EXPECT_TRUE(one_more.ended_by_server());
  }
  // A member's whole head, from an address that holds none, is served at once.
  const auto began = std::chrono::steady_clock::now();
  {
    RawClient member(w.port(), loopback(16));
    ASSERT_TRUE(member.connected());
    ASSERT_TRUE(member.send(get("/a.txt")));
    EXPECT_EQ(member.read_all(), ok);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // Its place was the oldest head of a busiest address: the first one held.
  EXPECT_TRUE(held.front()->ended_by_server());
  // The rest are still read: a slow head that ends is served too.
  ASSERT_TRUE(held.back()->send("\r\n"));
  EXPECT_EQ(held.back()->read_all(), ok);
}

TEST(LiveServer, PlacesAfterTheHeadAreKeptApart) {
  // Three places for connections past their head, two for each address: a stranger's two
  // WebSockets and a member's one fill them.
  net::LiveNetLimits limits;
  limits.max_connections = 3;
  limits.max_per_address = 2;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "a.txt", "hello");
  const std::string ok = head("200 OK", "text/plain; charset=utf-8", 5) + "hello";
  auto socket_from = [&](int address) {
    auto c = std::make_unique<RawClient>(w.port(), loopback(address));
    c->send(upgrade("/live"));
    EXPECT_EQ(status_of(c->read_until("\r\n\r\n")), "HTTP/1.1 101 Switching Protocols") << address;
    return c;
  };
  auto stranger_first = socket_from(0);
  auto stranger_second = socket_from(0);
  auto member = socket_from(1);
  {
    RawClient same(w.port(), loopback(0));
    ASSERT_TRUE(same.send(get("/a.txt")));
    EXPECT_EQ(same.read_all(), "") << "one past the address's bound";
  }
  // Heads are read meanwhile: a slow one holds a place of its own.
  RawClient slow(w.port(), loopback(3));
  ASSERT_TRUE(slow.send("GET /a.txt HTTP/1.1\r\n"));
  {
    RawClient newcomer(w.port(), loopback(2));
    ASSERT_TRUE(newcomer.send(get("/a.txt")));
    EXPECT_EQ(newcomer.read_all(), ok) << "one more in all is served";
  }
  EXPECT_TRUE(stranger_first->ended_by_server()) << "the oldest of the address that holds the most made room";
  ASSERT_TRUE(slow.send("\r\n"));
  EXPECT_EQ(slow.read_all(), ok) << "the newcomer's place came back when it ended";
  member.reset();
  stranger_second.reset();
}

TEST(LiveServer, APeerThatNeverAnswersOurCloseLosesItsPlace) {
  net::LiveNetLimits limits;
  limits.max_per_address = 1;
  limits.handshake_wait = 300ms;
  LiveServerWorld w(limits);
  ASSERT_TRUE(w.server) << w.error;
  write_file(w.root / "a.txt", "hello");
  RawClient silent(w.port());
  ASSERT_TRUE(silent.send(upgrade("/live")));
  ASSERT_EQ(status_of(silent.read_until("\r\n\r\n")), "HTTP/1.1 101 Switching Protocols");
  // An unmasked frame: the server fails the connection with its close frame and waits for ours,
  // which never comes; the socket stays open on this side.
  ASSERT_TRUE(
      silent.send(std::string("\x82\x01"
                              "a",
                              3)));
  EXPECT_NE(silent.read_all().find("\x88"), std::string::npos) << "the close frame arrived";
  const std::string ok = head("200 OK", "text/plain; charset=utf-8", 5) + "hello";
  EXPECT_TRUE(eventually([&] { return w.exchange(get("/a.txt")) == ok; }, 15s));
}

// The server gives memory back once after each burst: when what waits on its connections, having
// reached the burst's size, falls to the drained size; never while it stays between, and not
// again until another burst.
TEST(LiveServer, ABurstIsSeenDrainedOnceAtItsEdges) {
  struct Row {
    const char* what;
    std::vector<std::size_t> waiting;
    std::vector<bool> drained;
  } rows[] = {
      {"never a burst", {0, 999, 1000, 0}, {false, false, false, false}},
      {"one below the burst", {0, 99'999, 0}, {false, false, false}},
      {"a burst, down to the edge", {100'000, 50'000, 1001, 1000, 0}, {false, false, false, true, false}},
      {"a burst, down past it", {250'000, 0, 0, 1000}, {false, true, false, false}},
      {"two bursts", {100'000, 10, 100'000, 200'000, 10}, {false, true, false, false, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    net::BurstWatch watch(100'000, 1000);
    for (std::size_t i = 0; i < row.waiting.size(); ++i) EXPECT_EQ(watch.drained(row.waiting[i]), row.drained[i]) << i;
  }
}

}  // namespace
