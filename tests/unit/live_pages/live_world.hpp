#pragma once
// A small world for the live page commands: a site root, a real runtime, the registry with
// real live servers, and the command table the pages reach; plus a page's side of a transport.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/msg/envelope.hpp"
#include "live/msg/value.hpp"
#include "live/net/server.hpp"
#include "live_pages/commands.hpp"
#include "live_pages/registry.hpp"
#include "platform/command.hpp"
#include "platform/commands.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kltest {

struct Record {
  int kind = -1;
  kl::Bytes body;
  std::string text() const { return kl::to_string(body); }
};

inline std::vector<Record> records_of(const kl::Bytes& answer) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (answer.size() - at >= 5) {
    const std::size_t n = std::size_t(answer[at + 1]) << 24 | std::size_t(answer[at + 2]) << 16 |
                          std::size_t(answer[at + 3]) << 8 | answer[at + 4];
    out.push_back({answer[at], kl::Bytes(answer.begin() + at + 5, answer.begin() + at + 5 + n)});
    at += 5 + n;
  }
  return out;
}

inline kl::LiveRegistryOptions quick_options(std::chrono::milliseconds stop_delay) {
  kl::LiveRegistryOptions o;
  o.stop_delay = stop_delay;
  // Short, so that a silent peer times out soon; long enough for a TLS handshake of a
  // sanitized build on a busy machine (1.5 s was not).
  o.limits.connect_deadline = std::chrono::milliseconds(5000);
  o.lan_addresses = [] { return std::vector<std::string>{"10.0.0.7", "192.168.1.5"}; };
  return o;
}

struct LiveWorld {
  kl::test::TempFolder dir;
  kl::Runtime runtime{kl::RuntimeLimits{2, 8}};
  kl::LiveRegistry registry;
  kl::LivePageCommands context;
  kl::CommandTable table{runtime};

  explicit LiveWorld(std::chrono::milliseconds stop_delay = std::chrono::hours(1), bool suite = true,
                     std::string website = "https://site.example")
      : LiveWorld(quick_options(stop_delay), suite, std::move(website)) {}
  explicit LiveWorld(kl::LiveRegistryOptions options, bool suite = true, std::string website = "https://site.example")
      : registry(runtime, (dir / "site").string(), suite, std::move(options)), context{registry, std::move(website)} {
    dir.write("site/index.html", "<p>site</p>");
    table.add(kl::live_page_commands(context));
  }
  ~LiveWorld() {
    runtime.stop();
    kl::live::net::stop_live_servers();
  }

  // Hands the call over and gives its reply at once, answered or not.
  kl::RecordedReply start(kl::CommandCall call) {
    auto [answer, reply] = kl::recorded_answer();
    call.answer = answer;
    table.dispatch(std::move(call));
    return reply;
  }
  kl::RecordedReply dispatch(kl::CommandCall call) {
    auto reply = start(std::move(call));
    reply.wait_for(120000);
    return reply;
  }
  kl::RecordedReply call(const std::string& name, const std::string& window, kl::Json args = kl::Json::object()) {
    kl::CommandCall c;
    c.name = name;
    c.window = window;
    c.payload = std::move(args);
    return dispatch(std::move(c));
  }
  kl::RecordedReply raw(const std::string& name, const std::string& window, kl::Payload body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    kl::CommandCall c;
    c.name = name;
    c.window = window;
    c.payload = std::move(body);
    for (auto& [k, v] : headers) c.headers.set(k, v);
    return dispatch(std::move(c));
  }
  // The answer as the page sees it: JSON text, or the error text.
  std::string text(const kl::RecordedReply& r) { return r.text(); }

  kl::RecordedReply open(const std::string& window, kl::Json args) {
    return call("kl_live_open", window, {{"args", std::move(args)}});
  }
  std::vector<Record> recv(const std::string& window, std::uint64_t id) {
    return records_of(call("kl_live_recv", window, {{"id", id}}).bytes());
  }
  kl::RecordedReply send(const std::string& window, std::uint64_t id, const std::vector<kl::Bytes>& messages) {
    return raw("kl_live_send", window, kl::make_batch(messages), {{"x-kl-live", std::to_string(id)}});
  }
};

// A page on one transport: sends envelopes, keeps what arrives.
struct PageSide {
  LiveWorld& world;
  std::string window;
  std::uint64_t id;
  std::vector<Record> seen;
  // Records a receive brought past the one a wait was for: the next wait starts with them.
  std::deque<Record> unread = {};

  void say(const kl::live::LiveMessage& m) { world.send(window, id, {kl::live::encode_envelope(m)}); }
  // The next record, or none when 200 receives bring nothing.
  std::optional<Record> next() {
    for (int round = 0; round < 200 && unread.empty(); ++round) {
      for (auto& r : world.recv(window, id)) unread.push_back(std::move(r));
    }
    if (unread.empty()) return std::nullopt;
    seen.push_back(std::move(unread.front()));
    unread.pop_front();
    return seen.back();
  }
  // Receives until an envelope of kind `t` (or any record `kind` when t is empty) arrives.
  kl::live::Envelope until(const std::string& t) {
    while (auto r = next()) {
      if (r->kind == 1) {
        auto e = kl::live::decode_envelope(r->body);
        if (e && e->t == t) return *e;
      }
      if (r->kind == 2) return kl::live::Envelope{"(closed) " + r->text()};
    }
    return kl::live::Envelope{"(never)"};
  }
  // The next close record's JSON, skipping messages.
  std::string closed() {
    while (auto r = next()) {
      if (r->kind == 2) return r->text();
    }
    return "(never)";
  }
};

inline kl::live::LiveMessage message(std::string kind, std::vector<std::pair<std::string, kl::live::Value>> body = {},
                                     std::uint64_t n = 0) {
  auto m = kl::live::new_message(std::move(kind));
  if (!body.empty()) m.b = kl::live::body_from_pairs(body);
  m.n = n;
  return m;
}

inline kl::live::LiveMessage host_hello(const std::string& app) {
  using kl::live::Value;
  return message("hello", {{"v", Value::unsigned_int(1)},
                           {"app", Value(app)},
                           {"schema", Value::unsigned_int(1)},
                           {"role", Value("host")},
                           {"name", Value("Host")},
                           {"device", Value("desk")}});
}

}  // namespace kltest
