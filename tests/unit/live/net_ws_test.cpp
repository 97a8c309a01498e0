// The live WebSocket layer against real sockets on 127.0.0.1: the server accepting a head it
// already read, the client with its deadline, the close-code mapping, and wss:// against a
// node `ws` peer whose certificate comes from a CA that openssl makes for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "kl/build_config.hpp"
#include "live/net/ws.hpp"
#include "run_task.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace kl::live::net;
using namespace std::chrono_literals;

// Drives the WebSocket layer from both ends in one process: an echo server runs its io_context on
// a thread of its own, while the test's side runs a client coroutine through run_task. The server
// consumes the request head itself and hands those bytes on with the socket; after that, each
// message's text decides between an echo and a close. What the client saw comes back as one
// Exchange for the tests to compare. The other cases use plain mapping functions, a raw socket, a
// listener that never accepts, or a TLS peer in node.
kl::Bytes bytes_of(std::string_view s) { return kl::Bytes(s.begin(), s.end()); }

TEST(LiveWs, PeersOnThisComputer) {
  struct Row {
    const char* address;
    bool here;
  } rows[] = {
      {"127.0.0.1", true},         {"127.1.2.3", true},     {"::1", true},
      {"::ffff:127.0.0.1", false},  // the mapped form counts as another computer
      {"10.77.0.2", false},        {"192.168.1.20", false}, {"fe80::1", false},
  };
  for (auto& r : rows) EXPECT_EQ(is_this_computer(asio::ip::make_address(r.address)), r.here) << r.address;
}

// The path must equal /live exactly, case included, once a query or fragment is cut:
// "/live?room=1" leaves "/live" and passes, "?x" leaves nothing and fails, and "/livex" shows that
// a matching prefix is not enough.
TEST(LiveWs, HandshakeCallbackComparesThePathAlone) {
  struct Row {
    const char* target;
    bool accepted;
  } rows[] = {
      {"/live", true}, {"/live?room=1", true}, {"/live#x", true}, {"/live/", false}, {"/Live", false},
      {"", false},     {"?x", false},          {"/livex", false},
  };
  for (auto& r : rows) EXPECT_EQ(live_ws_handshake_callback(r.target), r.accepted) << r.target;
}

TEST(LiveWs, EndsMapToWhatThePageSees) {
  websocket::close_reason none;
  websocket::close_reason bye(websocket::close_code(4000), "bye");
  EXPECT_EQ(ws_end_of(websocket::error::closed, bye), (WsEnd{"bye", 4000}));
  // 1005 and 1006 are never sent in a close frame: 1005 reports a close frame without a status,
  // 1006 a stream that ended with no close frame at all.
  EXPECT_EQ(ws_end_of(websocket::error::closed, none), (WsEnd{"", 1005}));
  EXPECT_EQ(ws_end_of(asio::error::eof, none), (WsEnd{"closed", 1006}));
  auto reset = ws_end_of(asio::error::connection_reset, none);
  // Other errors carry code 0, which no close frame can produce. The reason only has to be
  // non-empty, so its wording may vary.
  EXPECT_EQ(reset.code, 0);
  EXPECT_FALSE(reset.reason.empty());
}

// A server on its own thread: each connection's head is read here, then handed to the layer;
// binary messages are echoed, "close" closes without a status, "bye" with 4000 "bye".
class EchoServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
  // client may connect as soon as the constructor returns, and accept_loop is queued first so that
  // run() does not return for want of work.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // accept_loop has no end of its own, so stop() is what makes run() return. The join must come
  // before the members are destroyed, since the thread still uses them and destroying a joinable
  // std::thread terminates the process.
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    // async_read_until may read past the blank line, so everything in the buffer is passed on, not
    // just the head.
    auto data = head.data();
    kl::Bytes bytes(asio::buffers_begin(data), asio::buffers_end(data));
    // Taken before the move below, after which this socket no longer holds the connection.
    auto peer = socket.remote_endpoint().address();
    auto ws = co_await accept_websocket(beast::tcp_stream(std::move(socket)), bytes, peer, LiveNetLimits{},
                                        live_ws_handshake_callback);
    // A refused head, such as one for /other, leaves no stream to serve; the 404 has already been
    // sent.
    if (!ws) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      // Beast's reads append to the buffer: without this, "close" after "hello" would be seen as
      // "helloclose" and echoed.
      buffer.clear();
      auto [ec, n] = co_await ws_read(*ws, buffer);
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      if (text == "close") {
        co_await ws_close(*ws, websocket::close_reason{});
        co_return;
      }
      if (text == "bye") {
        co_await ws_close(*ws, websocket::close_reason(websocket::close_code(4000), "bye"));
        co_return;
      }
      // Beast sends text frames unless told otherwise.
      ws->binary(true);
      co_await ws_write(*ws, buffer.data());
    }
  }

  // Declared before the acceptor that is built on it, and so destroyed after it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using kltest::run_task;

// error is set only when connecting fails. end stays empty unless a read reported the connection's
// end, so a missing close differs from every WsEnd.
struct Exchange {
  std::string error;
  std::vector<std::string> echoed;
  std::optional<WsEnd> end;
};

// Connects, sends each message and reads one answer after it; the last message is expected to
// end the connection.
asio::awaitable<Exchange> exchange(std::string url, std::vector<std::string> messages, LiveNetLimits limits = {}) {
  // The arguments are taken by value, so the coroutine keeps its own copies across each
  // suspension.
  Exchange out;
  auto client = co_await WsClient::connect(url, limits);
  if (!client) {
    out.error = client.error();
    co_return out;
  }
  for (auto& m : messages) {
    // EXPECT rather than ASSERT, because ASSERT's plain return is not allowed in a coroutine.
    EXPECT_TRUE(co_await (*client)->write(bytes_of(m)));
    auto got = co_await (*client)->read();
    if (auto* b = std::get_if<kl::Bytes>(&got)) {
      out.echoed.emplace_back(b->begin(), b->end());
    } else {
      out.end = std::get<WsEnd>(got);
      break;
    }
  }
  co_return out;
}

TEST(LiveWs, ClientAndServerCarryMessagesAndTheirEnds) {
  EchoServer server;
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/live?room=1";
  // "hello" comes back as the single echo; "close" then makes the server close without a status,
  // which the client reports as 1005.
  auto plain = run_task(exchange(url, {"hello", "close"}));
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.echoed, std::vector<std::string>{"hello"});
  EXPECT_EQ(plain.end, (WsEnd{"", 1005}));

  auto bye = run_task(exchange(url, {"bye"}));
  EXPECT_EQ(bye.end, (WsEnd{"bye", 4000}));
}

TEST(LiveWs, AnotherPathIsAnswered404WithoutAnUpgrade) {
  EchoServer server;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // A complete upgrade request apart from its path, so the path alone accounts for the refusal.
  std::string request =
      "GET /other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buf[1024];
  // Reads until the server ends the connection, so the answer is whole before its last bytes are
  // checked.
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot found")) << answer;
}

TEST(LiveWs, ClientFailsPastItsDeadlineOrAtOnceWhenRefused) {
  // A listener that never answers the handshake.
  asio::io_context io;
  // The system completes TCP connections for a listening socket even if nothing accepts them, so
  // the client connects and then waits for a handshake answer until its 300 ms run out.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  LiveNetLimits quick;
  quick.connect_deadline = 300ms;
  auto timed_out =
      run_task(exchange("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/live", {}, quick));
  EXPECT_EQ(timed_out.error, "timed out");

  // Read before close(), since a closed acceptor has no local endpoint. With the listener gone the
  // connection is refused, and the error must differ from the deadline's.
  const auto free_port = silent.local_endpoint().port();
  silent.close();
  auto refused = run_task(exchange("ws://127.0.0.1:" + std::to_string(free_port) + "/live", {}));
  EXPECT_NE(refused.error, "");
  EXPECT_NE(refused.error, "timed out");
}

// A CA and a certificate for 127.0.0.1 and localhost, made with openssl in a temporary folder.
struct TestCa {
  kl::test::TempFolder dir;
  std::string ca, cert, key;
  bool made = false;
  TestCa() {
    const std::string d = dir.path().string();
    ca = d + "/ca.pem";
    cert = d + "/cert.pem";
    key = d + "/key.pem";
    // The address has to be in subjectAltName, as the subject names only localhost while the test
    // connects to 127.0.0.1. The temporary stream closes at the end of this statement, so openssl
    // finds the file complete.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Makes a self-signed CA, then a key and a signing request, then has the CA sign it. The steps
    // are joined by && and their output is discarded, so "ok" is printed only if all three
    // succeed.
    std::string cmd = "cd '" + d +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=kl-test-ca >/dev/null 2>&1"
                      " && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.pem -subj /CN=localhost"
                      " >/dev/null 2>&1"
                      " && openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem"
                      " -days 2 -extfile ext.cnf >/dev/null 2>&1 && echo ok";
    made = kltest::run_output(cmd) == "ok\n";
  }
};

TEST(LiveWs, WssTrustsATestCaOnlyWhenTheEnvironmentNamesIt) {
  // GTEST_SKIP returns from the test, so other builds start neither openssl nor node.
  if constexpr (!kl::build::test_build) GTEST_SKIP() << "only a test build trusts a CA named by KL_TEST_CA_FILE";
  TestCa ca;
  ASSERT_TRUE(ca.made);
  const std::string port_file = ca.dir.path().string() + "/port";
  kltest::Peer peer("node '" + kltest::source_path("tests/live/ws_tls_echo.mjs") + "' '" + ca.cert + "' '" + ca.key +
                    "' > '" + port_file + "'");
  std::string port;
  // The peer's standard output goes to this file, which may be absent or empty at first; a
  // non-empty line gives the port to connect to.
  ASSERT_TRUE(kltest::eventually([&] {
    std::ifstream in(port_file);
    return bool(std::getline(in, port)) && !port.empty();
  }));
  const std::string url = "wss://127.0.0.1:" + port + "/live";

  ::unsetenv("KL_TEST_CA_FILE");
  // The variable is cleared first, so a value inherited from the caller's environment cannot let
  // this connection succeed. The same peer serves both attempts, leaving the variable as the only
  // difference.
  auto refused = run_task(exchange(url, {"x"}));
  EXPECT_NE(refused.error, "");

  ::setenv("KL_TEST_CA_FILE", ca.ca.c_str(), 1);
  auto trusted = run_task(exchange(url, {"secret", "close"}));
  ::unsetenv("KL_TEST_CA_FILE");
  EXPECT_EQ(trusted.error, "");
  EXPECT_EQ(trusted.echoed, std::vector<std::string>{"secret"});
  // This peer answers "close" with 4000 "bye", unlike EchoServer, which closes without a status.
  EXPECT_EQ(trusted.end, (WsEnd{"bye", 4000}));
}

}  // namespace
