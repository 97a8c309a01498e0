#pragma once
// The shell's one small HTTP server: it listens on one address and port and puts each
// request, once its head has arrived, in a queue that one thread waits on and another
// can unblock. The thread that takes a request reads its body and answers it; the
// sockets themselves are served on the runtime's workers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Requests served at once; a connection past it waits in the listen queue, unaccepted.
  std::size_t max_requests = 64;
  // A request head larger than this closes the connection unanswered.
  std::size_t max_header_bytes = 64 * 1024;
  // From the first byte awaited to the body's end; a request slower than this closes the
  // connection unanswered. Also the bound of writing an answer.
  std::chrono::milliseconds request_time{30'000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct ServerReply {
  unsigned status = 200;
  HttpHeaders headers;  // written in this order; the length and date are the server's own
  std::string body;
};

struct HttpBody {
  Bytes bytes;
  bool too_large = false;  // more than the limit was sent: `bytes` holds the limit and one byte
};

class HttpConnection;

// One request taken from the queue. Answered at most once; one dropped unanswered is
// answered with an empty 500.
class ServerRequest {
 public:
  ServerRequest(std::shared_ptr<HttpConnection> connection, std::string method, std::string target,
                HttpHeaders headers);
  ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  const std::string& method() const { return method_; }  // as sent
  const std::string& target() const { return target_; }
  const HttpHeaders& headers() const { return headers_; }  // in arrival order, names as sent

  // Waits for the body, Content-Length or chunked, reading at most one byte past
  // `max_bytes`. Sends the interim 100 answer first when the client asked for it. Fails
  // when the connection failed or took too long; the request is then best dropped.
  Result<HttpBody> read_body(std::size_t max_bytes);

  // Hands the answer to the connection and returns; the connection stays open for the
  // next request unless the body was left unread or either side asked to close.
  void respond(ServerReply reply);

 private:
  std::shared_ptr<HttpConnection> connection_;
  std::string method_;
  std::string target_;
  HttpHeaders headers_;
  bool answered_ = false;
};

class HttpServer {
 public:
  // Binds `address` (a numeric address) and `port`, listens, and serves on `runtime`.
  static Result<std::unique_ptr<HttpServer>> listen(Runtime& runtime, const std::string& address, std::uint16_t port,
                                                    HttpLimits limits = {});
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
