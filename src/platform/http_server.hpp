#pragma once
// The shell's one small HTTP server: it listens on one address and port and puts each
// request, once its head has arrived and passed the owner's check, in a queue that one
// thread waits on and another can unblock. The thread that takes a request reads its body
// and answers it; the sockets themselves are served on the runtime's workers.
//
// Places: a connection holds one from its acceptance to its end. Connections whose head has
// not passed the check yet (still arriving, idle between requests, or refused and closing)
// hold at most `max_requests - checked_places` of them, and when a new connection finds no
// place, the one of those idle longest is closed for it; so strangers can neither keep a
// checked client out nor hold what a checked request needs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kl {
class Runtime;
}

namespace kl::platform {

struct HttpLimits {
  // Connections at once, each carrying at most one request at a time; while every place
  // holds a checked request, a new connection waits in the listen queue, unaccepted.
  std::size_t max_requests = 64;
  // Places that only connections whose head passed the check can hold (fewer than
  // `max_requests`).
  std::size_t checked_places = 8;
  // A request head larger than this closes the connection unanswered.
  std::size_t max_header_bytes = 64 * 1024;
  // A head must have arrived whole this long after the connection began to wait for it (at
  // its acceptance, or after the answer before); else the connection closes unanswered.
  std::chrono::milliseconds head_time{5'000};
  // From a checked head to the body's end; a body slower than this closes the connection
  // unanswered. Also the bound of writing an answer.
  std::chrono::milliseconds request_time{30'000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServerReply {
  unsigned status = 200;
  HttpHeaders headers;  // written in this order; the length and date are the server's own
  std::string body;
};

struct RequestHead {
  std::string method;  // as sent
  std::string target;
  HttpHeaders headers;  // in arrival order, names as sent
  // The head says how long its body is in a way the server cannot read: a Content-Length
  // that is no decimal number 64 bits hold, one beside chunked, or two that differ. No body
  // can be read after it, so such a request never reaches the queue.
  bool length_unreadable = false;
};

// Looks at each head as soon as it has arrived, on the server's own executor (so it must be
// quick and never wait): a reply refuses the request, which is answered with it and closed
// at once, its body unread; none lets the request through to the queue, or, for a head
// whose length is unreadable, has it answered with an empty 500 and closed.
using HeadCheck = std::function<std::optional<ServerReply>(const RequestHead&)>;

struct HttpBody {
  Bytes bytes;
  bool too_large = false;  // more than the limit was sent: `bytes` holds the limit and one byte
};

class HttpConnection;

// One request taken from the queue. Answered at most once; one dropped unanswered is
// answered with an empty 500.
class ServerRequest {
 public:
  ServerRequest(std::shared_ptr<HttpConnection> connection, RequestHead head);
  ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  const RequestHead& head() const { return head_; }
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  const HttpHeaders& headers() const { return head_.headers; }

  // Waits for the body, Content-Length or chunked, reading at most one byte past
  // `max_bytes`. Sends the interim 100 answer first when the client asked for it. Fails
  // when the connection failed or took too long; the request is then best dropped.
  Result<HttpBody> read_body(std::size_t max_bytes);

  // Hands the answer to the connection and returns; the connection stays open for the
  // next request unless the body was left unread or either side asked to close.
  void respond(ServerReply reply);

 private:
  std::shared_ptr<HttpConnection> connection_;
  RequestHead head_;
  bool answered_ = false;
};

class HttpServer {
 public:
  // Binds `address` (a numeric address) and `port`, listens, and serves on `runtime`;
  // `check` (when given) sees every head first.
  static Result<std::unique_ptr<HttpServer>> listen(Runtime& runtime, const std::string& address, std::uint16_t port,
                                                    HttpLimits limits = {}, HeadCheck check = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits for the next request; null once the queue is unblocked.
  std::unique_ptr<ServerRequest> next();

  // Any thread: ends every wait of `next`, closes the listening socket at once and drops
  // what is queued; requests already taken go on to their answers.
  void unblock();

  struct State;

 private:
  HttpServer(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace kl::platform
