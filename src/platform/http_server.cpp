#include "platform/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/detached.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

namespace kl::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int listen_backlog = 128;
constexpr std::size_t first_body_piece = 8 * 1024;
// After an answer that leaves request bytes unread (a body too large), the rest is read
// and dropped for a while before closing: closing with unread bytes makes the kernel
// reset the connection, and the client may lose the answer it has not read yet.
constexpr std::size_t max_drained_bytes = 16 << 20;
constexpr std::chrono::seconds drain_time{5};
// A refused request's rest is read for a moment only: long enough for a client that sent
// its body at once to read the refusal, too short to hold a place.
constexpr std::size_t max_refused_drain = 1 << 20;
constexpr std::chrono::milliseconds refused_drain_time{500};

auto ec_into(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The parser refuses these heads whole, yet the client sent all of them and waits for an
// answer.
bool length_unreadable(const error_code& ec) {
  return ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
         ec == http::error::bad_transfer_encoding;
}

// The fields of a head the parser stopped in: it leaves the field it refused, and those
// after it, unread in the buffer, up to the empty line.
void add_unparsed_fields(std::string_view rest, HttpHeaders& headers) {
  for (auto end = rest.find("\r\n"); end != std::string_view::npos && end != 0; end = rest.find("\r\n")) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, HttpLimits l, HeadCheck c)
      : strand(asio::make_strand(executor)), acceptor(strand), room(strand), limits(l), check(std::move(c)) {}

  asio::strand<asio::any_io_executor> strand;
  // On the strand only:
  tcp::acceptor acceptor;
  asio::steady_timer room;  // woken when a connection ends
  std::size_t serving = 0;  // connections open
  // Connections whose head has not passed the check, longest idle first: waiting for a
  // head, reading one, or refused and closing.
  std::list<HttpConnection*> unchecked;
  bool closed = false;
  const HttpLimits limits;
  const HeadCheck check;

  // The queue, any thread:
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::unique_ptr<ServerRequest>> queue;
  bool unblocked = false;

  void push(std::unique_ptr<ServerRequest> request) {
    {
      std::lock_guard guard(lock);
      if (!unblocked) {
        queue.push_back(std::move(request));
        arrived.notify_one();
        return;
      }
    }
    request.reset();  // answered 500 outside the lock
  }
  void connection_ended() {
    --serving;
    room.cancel();
  }
};

using ServerState = HttpServer::State;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<ServerState> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  void close_now() { stream_.socket().close(ignored_); }
  asio::strand<asio::any_io_executor>& strand() { return server_->strand; }

  // Gives up the connection's place at once, for a newer connection; its task ends when
  // its read fails.
  void cut() {
    checked();
    close_now();
    if (!ended_) {
      ended_ = true;
      server_->connection_ended();
    }
  }

  // Each coroutine takes its own reference as a parameter, which lives in its frame: one
  // taken inside would come too late, after the caller's reference may have gone.
  asio::awaitable<void> read_request(std::shared_ptr<HttpConnection> self) {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(server_->limits.max_header_bytes));
    parser_->body_limit(boost::none);  // the reader of the body sets its own
    body_done_ = false;
    continue_sent_ = false;
    read_once_ = false;
    stream_.expires_after(server_->limits.head_time);
    unchecked_at_ = server_->unchecked.insert(server_->unchecked.end(), this);
    listed_ = true;
    error_code ec;
    co_await http::async_read_header(stream_, buffer_, *parser_, ec_into(ec));
    if (length_unreadable(ec) && !server_->closed && !ended_) co_return co_await refuse_unreadable();
    if (ec || server_->closed || ended_) co_return end();
    RequestHead head = head_read();
    body_done_ = parser_->is_done();
    keep_alive_ = parser_->keep_alive();
    if (server_->check)
      if (auto refusal = server_->check(head)) co_return co_await refuse(std::move(*refusal));
    checked();
    const auto& message = parser_->get();
    auto expect = message.find(http::field::expect);
    wants_continue_ = expect != message.end() && ascii_iequal(expect->value(), "100-continue");
    stream_.expires_after(server_->limits.request_time);
    server_->push(std::make_unique<ServerRequest>(self, std::move(head)));
  }

  // The coroutine's value must be default-constructible, so a failure is a text beside it.
  struct BodyOutcome {
    HttpBody body;
    std::string error;
  };

  asio::awaitable<BodyOutcome> read_body(std::shared_ptr<HttpConnection> self, std::size_t max_bytes) {
    (void)self;
    BodyOutcome result;
    auto& out = result.body;
    if (body_done_) co_return result;
    if (read_once_) co_return BodyOutcome{{}, "the body was read already"};
    read_once_ = true;
    error_code ec;
    if (auto length = parser_->content_length(); length && *length > max_bytes) {
      out.too_large = true;  // nothing read: the connection closes after the answer
      co_return result;
    }
    if (wants_continue_ && !continue_sent_) {
      continue_sent_ = true;
      http::response<http::empty_body> interim{http::status::continue_, version_};
      co_await http::async_write(stream_, interim, ec_into(ec));
      if (ec) co_return BodyOutcome{{}, ec.message()};
    }
    std::size_t piece = first_body_piece;
    while (!parser_->is_done() && out.bytes.size() <= max_bytes) {
      std::size_t used = out.bytes.size();
      std::size_t room = std::min(piece, max_bytes + 1 - used);
      out.bytes.resize(used + room);
      auto& body = parser_->get().body();
      body.data = out.bytes.data() + used;
      body.size = room;
      body.more = true;
      co_await http::async_read(stream_, buffer_, *parser_, ec_into(ec));
      if (ec == http::error::need_buffer) ec = {};
      out.bytes.resize(used + room - body.size);
      if (ec) co_return BodyOutcome{{}, ec.message()};
      piece = std::min<std::size_t>(piece * 2, std::size_t(1) << 30);
    }
    if (out.bytes.size() > max_bytes) {
      out.too_large = true;
    } else {
      body_done_ = true;
    }
    co_return result;
  }

  asio::awaitable<void> answer(std::shared_ptr<HttpConnection> self, ServerReply reply) {
    http::response<http::string_body> res{http::status(reply.status), version_};
    bool close_asked = false;
    for (auto& [name, value] : reply.headers) {
      if (ascii_iequal(name, "connection") && ascii_iequal(value, "close")) close_asked = true;
      res.insert(name, value);
    }
    res.body() = std::move(reply.body);
    res.prepare_payload();
    const bool keep = keep_alive_ && body_done_ && !close_asked && !server_->closed;
    if (!close_asked) res.keep_alive(keep);
    stream_.expires_after(server_->limits.request_time);
    error_code ec;
    co_await http::async_write(stream_, res, ec_into(ec));
    if (ec) co_return end();
    if (keep) {
      // A new coroutine per request: awaiting it here would nest one frame per request
      // for as long as the client keeps the connection.
      spawn_detached(server_->strand, read_request(std::move(self)), "http request");
      co_return;
    }
    co_await drain();
    end();
  }

 private:
  void checked() {
    if (!listed_) return;
    listed_ = false;
    server_->unchecked.erase(unchecked_at_);
  }

  // The start line and the fields the parser took.
  RequestHead head_read() {
    const auto& message = parser_->get();
    RequestHead head{std::string(message.method_string()), std::string(message.target()), {}};
    for (const auto& field : message)
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    version_ = message.version();
    return head;
  }

  // The owner's check answers it (a length plainly too large, say), else the empty 500;
  // either way the connection closes, as no body can be told from what follows.
  asio::awaitable<void> refuse_unreadable() {
    RequestHead head = head_read();
    const auto rest = buffer_.data();
    add_unparsed_fields({static_cast<const char*>(rest.data()), rest.size()}, head.headers);
    head.length_unreadable = true;
    auto reply = server_->check ? server_->check(head) : std::nullopt;
    if (!reply) reply = ServerReply{500, {}, {}};
    const bool closes = std::any_of(reply->headers.begin(), reply->headers.end(), [](const auto& h) {
      return ascii_iequal(h.first, "connection") && ascii_iequal(h.second, "close");
    });
    if (!closes) reply->headers.emplace_back("Connection", "close");
    co_await refuse(std::move(*reply));
  }

  // Still unchecked while it goes, so a newer connection may cut it short.
  asio::awaitable<void> refuse(ServerReply reply) {
    http::response<http::string_body> res{http::status(reply.status), version_};
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    res.keep_alive(false);
    error_code ec;
    co_await http::async_write(stream_, res, ec_into(ec));
    if (!ec && !ended_) co_await drain(refused_drain_time, max_refused_drain);
    end();
  }

  asio::awaitable<void> drain(std::chrono::milliseconds time = drain_time, std::size_t max_bytes = max_drained_bytes) {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (body_done_) co_return;
    stream_.expires_after(time);
    std::size_t drained = 0;
    char sink[16384];
    while (!ec && drained < max_bytes) drained += co_await stream_.async_read_some(asio::buffer(sink), ec_into(ec));
  }

  void end() {
    checked();
    stream_.socket().close(ignored_);
    if (!ended_) {
      ended_ = true;
      server_->connection_ended();
    }
  }

  std::shared_ptr<ServerState> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  unsigned version_ = 11;
  bool body_done_ = false;
  bool keep_alive_ = false;
  bool wants_continue_ = false;
  bool continue_sent_ = false;
  bool read_once_ = false;
  bool ended_ = false;
  bool listed_ = false;  // in the server's unchecked list, at `unchecked_at_`
  std::list<HttpConnection*>::iterator unchecked_at_;
  error_code ignored_;
};

asio::awaitable<void> accept_requests(std::shared_ptr<ServerState> s) {
  error_code ec;
  const std::size_t max_unchecked = s->limits.max_requests - std::min(s->limits.checked_places, s->limits.max_requests);
  while (!s->closed) {
    if (s->serving >= s->limits.max_requests && s->unchecked.empty()) {
      s->room.expires_at(asio::steady_timer::time_point::max());
      co_await s->room.async_wait(ec_into(ec));
      continue;
    }
    auto socket = co_await s->acceptor.async_accept(ec_into(ec));
    if (ec) {
      if (s->closed) break;
      // Out of descriptors, say: try again a little later rather than spin.
      s->room.expires_after(std::chrono::milliseconds(100));
      co_await s->room.async_wait(ec_into(ec));
      continue;
    }
    // Every place may have gone to checked requests while the accept waited.
    while (s->serving >= s->limits.max_requests && s->unchecked.empty() && !s->closed) {
      s->room.expires_at(asio::steady_timer::time_point::max());
      co_await s->room.async_wait(ec_into(ec));
    }
    if (s->closed) break;
    // The connection idle longest makes room.
    if (!s->unchecked.empty() && (s->serving >= s->limits.max_requests || s->unchecked.size() >= max_unchecked))
      s->unchecked.front()->cut();
    // Answers go out whole in one write; waiting to fill a segment only delays them.
    socket.set_option(tcp::no_delay(true), ec);
    ++s->serving;
    auto connection = std::make_shared<HttpConnection>(s, std::move(socket));
    spawn_detached(s->strand, connection->read_request(connection), "http connection");
  }
}

ServerRequest::ServerRequest(std::shared_ptr<HttpConnection> connection, RequestHead head)
    : connection_(std::move(connection)), head_(std::move(head)) {}

ServerRequest::~ServerRequest() {
  if (!answered_) respond(ServerReply{500, {}, {}});
}

Result<HttpBody> ServerRequest::read_body(std::size_t max_bytes) {
  std::promise<HttpConnection::BodyOutcome> done;
  auto result = done.get_future();
  asio::co_spawn(connection_->strand(), connection_->read_body(connection_, max_bytes),
                 [done = std::move(done)](std::exception_ptr e, HttpConnection::BodyOutcome outcome) mutable {
                   if (e) outcome.error = "the body could not be read";
                   done.set_value(std::move(outcome));
                 });
  auto outcome = result.get();
  if (!outcome.error.empty()) return fail(std::move(outcome.error));
  return std::move(outcome.body);
}

void ServerRequest::respond(ServerReply reply) {
  if (answered_) return;
  answered_ = true;
  spawn_detached(connection_->strand(), connection_->answer(connection_, std::move(reply)), "http answer");
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(Runtime& runtime, const std::string& address, std::uint16_t port,
                                                       HttpLimits limits, HeadCheck check) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(ec.message());
  auto state = std::make_shared<State>(runtime.executor(), limits, std::move(check));
  tcp::endpoint endpoint(ip, port);
  auto& acceptor = state->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return fail(ec.message());
  if (acceptor.listen(listen_backlog, ec); ec) return fail(ec.message());
  const auto bound = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  spawn_detached(state->strand, accept_requests(state), "http accept loop");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state), bound));
}

HttpServer::~HttpServer() { unblock(); }

std::unique_ptr<ServerRequest> HttpServer::next() {
  std::unique_lock guard(state_->lock);
  state_->arrived.wait(guard, [&] { return state_->unblocked || !state_->queue.empty(); });
  if (state_->unblocked) return nullptr;
  auto request = std::move(state_->queue.front());
  state_->queue.pop_front();
  return request;
}

void HttpServer::unblock() {
  std::deque<std::unique_ptr<ServerRequest>> dropped;
  {
    std::lock_guard guard(state_->lock);
    if (state_->unblocked) return;
    state_->unblocked = true;
    dropped.swap(state_->queue);
    state_->arrived.notify_all();
  }
  dropped.clear();
  // The listening socket is closed before this returns, so a new server may take the
  // port. A runtime that has stopped runs nothing more: the wait is bounded for it.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(state_->strand, [s = state_, closed] {
    s->closed = true;
    error_code ignored;
    s->acceptor.close(ignored);
    s->room.cancel();
    for (auto* c : s->unchecked) c->close_now();
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(5));
}

}  // namespace kl::platform
