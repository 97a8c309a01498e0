#pragma once
// A page-to-shell command call and its answer, as the webview platform delivers them.
// Plain values once built: any thread may hold them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"

namespace kl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Request headers; names compare without regard to case (stored lower-case).
class Headers {
 public:
  void set(std::string_view name, std::string value);
  // The raw value of a header by its lower-case name, or none.
  const std::string* find(std::string_view lower_name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where an answer goes: the platform's side of one page promise.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void json_text(std::string text) = 0;
  virtual void bytes(Bytes bytes) = 0;
  virtual void error(std::string text) = 0;
  // Room for raw bytes of `size` to come, taken before they are made: false when the bytes
  // in flight to pages leave none now. A sink without such a bound always has room.
  virtual bool reserve(std::uint64_t) { return true; }
};

// Answers one call exactly once, from any thread; later answers are dropped.
class Answer {
 public:
  explicit Answer(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  ~Answer();

  void json(const Json& value) { json_text(value.dump()); }
  // Any JSON value type as it is: an ordered record keeps its field order (converting it
  // to Json would sort the keys).
  template <class J>
  requires requires(const J& j) { j.dump(); }
  void json(const J& value) { json_text(value.dump()); }
  void json_ordered(const OrderedJson& value) { json_text(value.dump()); }
  void json_text(std::string text);
  void bytes(Bytes bytes);
  void error(std::string text);
  void null() { json_text("null"); }
  // Before making a large raw answer: false (answer the busy error) when there is no room
  // for `size` bytes among the bytes in flight to pages now.
  bool reserve(std::uint64_t size) { return !answered() && sink_->reserve(size); }
  bool answered() const { return done_.load(); }

 private:
  bool claim();
  std::unique_ptr<ReplySink> sink_;
  std::atomic<bool> done_{false};
};

// A payload is either named JSON arguments or a raw byte body.
using Payload = std::variant<Json, Bytes>;

struct CommandCall {
  std::string name;
  std::string window;  // the calling window's label, known natively
  Payload payload;
  Headers headers;
  std::shared_ptr<Answer> answer;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(payload); }
};

// A sink that records what was answered: for tests and for in-process callers.
class RecordedReply {
 public:
  enum class Kind { none, json, bytes, error };
  Kind kind() const;
  std::string text() const;  // JSON text or error text
  Bytes bytes() const;
  // The JSON answer as a value; discarded when it is not JSON.
  Json json() const;
  bool wait_for(int ms) const;  // true once answered

  struct State;
  std::shared_ptr<State> state;
};

// Makes an answer whose outcome the returned record shows.
std::pair<std::shared_ptr<Answer>, RecordedReply> recorded_answer();

}  // namespace kl
