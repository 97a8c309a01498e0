#pragma once
// The local model-context server's state: the server while it runs, the access token
// (kept in memory across stop and start), and the replies the hub page still owes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/http_server.hpp"

namespace kl {

class Runtime;
namespace platform {
class App;
}

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Session name to the instant of its last use: MCP sessions and the `/control` clients'
// names together. A new name in a table of 32 or more entries evicts the least recently used
// one first, whatever its kind, so no client can grow the table past its bound.
using SessionTable = std::map<std::string, SteadyClock::time_point>;
inline constexpr std::size_t session_limit = 32;

// What a request thread waits for: the page's answer (none for a page that answered
// null), or the reason there will be none.
using HubAnswer = Result<std::optional<Json>>;

// A channel that carries one answer from the thread that delivers it to the thread that
// waits; later answers are dropped.
class ReplyChannel {
 public:
  void send(HubAnswer answer);
  // None when nothing came within `wait`.
  std::optional<HubAnswer> receive(std::chrono::milliseconds wait);

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::optional<HubAnswer> answer_;
};

class PendingReplies {
 public:
  explicit PendingReplies(std::chrono::milliseconds wait) : wait_(wait) {}

  // The next request id: 1 for the first, never reused in the life of the process.
  std::uint64_t next_id() { return counter_.fetch_add(1) + 1; }
  void enter(std::uint64_t id, std::shared_ptr<ReplyChannel> channel);
  // Removes the entry; sends `answer` through it when there was one. Whether there was.
  bool deliver(std::uint64_t id, HubAnswer answer);
  void remove(std::uint64_t id);
  std::size_t size() const;
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  mutable std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> waiting_;
  std::atomic<std::uint64_t> counter_{0};
  const std::chrono::milliseconds wait_;
};

// The token that requests must present: read by the HTTP server's head check on its own
// executor and by the commands, replaced by a new token.
class TokenCell {
 public:
  explicit TokenCell(std::string token) : token_(std::move(token)) {}
  std::string get() const;
  void set(std::string token);

 private:
  mutable std::mutex lock_;
  std::string token_;
};

// The running server, shared by the commands, the server loop and every request thread.
class ControlServer {
 public:
  ControlServer(std::unique_ptr<platform::HttpServer> http, std::shared_ptr<TokenCell> token, std::uint16_t port,
                platform::App& app, std::shared_ptr<PendingReplies> replies)
      : http(std::move(http)), port(port), app(app), replies(std::move(replies)), token_(std::move(token)) {}

  std::string token() const;
  void set_token(std::string token);
  // Runs `work` on the session table under its lock.
  template <class Work>
  auto with_sessions(Work&& work) {
    std::lock_guard guard(sessions_lock_);
    return work(sessions_);
  }

  const std::unique_ptr<platform::HttpServer> http;
  const std::uint16_t port;
  platform::App& app;
  const std::shared_ptr<PendingReplies> replies;

 private:
  const std::shared_ptr<TokenCell> token_;
  std::mutex sessions_lock_;
  SessionTable sessions_;
};

struct ControlLimits {
  std::chrono::milliseconds hub_wait{120'000};  // how long a request waits for the hub page
  platform::HttpLimits http;
};

// The facility's managed state: made empty (stopped, no token) by setup.
class Control {
 public:
  Control(platform::App& app, Runtime& runtime, ControlLimits limits = {})
      : app(app), runtime(runtime), limits(limits), replies(std::make_shared<PendingReplies>(limits.hub_wait)) {}
  ~Control() { close_for_exit(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Ends a running server's loop, which holds a thread of the blocking pool, without a
  // stop's other effects: the address file stays when the shell exits.
  void close_for_exit();

  platform::App& app;
  Runtime& runtime;
  const ControlLimits limits;
  const std::shared_ptr<PendingReplies> replies;

  // Lock order: the server lock first; the token lock inside it.
  std::mutex server_lock;
  std::shared_ptr<ControlServer> server;
  std::mutex token_lock;
  std::optional<std::string> token;
};

}  // namespace kl
