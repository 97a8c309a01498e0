#pragma once
// A page-to-shell command call and its answer, as the webview platform delivers them.
// Plain values once built: any thread may hold them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// Room for a large raw answer that the command fills where it lies, so that the answer's
// bytes are made once: in memory the page maps when the road has room there (a range of
// the ring's pool of answers), else a fresh buffer. Taken with `Answer::room`, answered
// with `Answer::bytes(AnswerRoom)`; let go of unanswered, it gives its memory back.
class AnswerRoom {
 public:
  // Memory a sink offers; it gives it back when destroyed unless it was answered.
  class Place {
   public:
    virtual ~Place() = default;
    virtual std::span<std::uint8_t> bytes() = 0;
  };

  explicit AnswerRoom(std::unique_ptr<Place> place) : place_(std::move(place)) {}
  explicit AnswerRoom(std::size_t size) : fresh_(size) {}

  std::span<std::uint8_t> bytes() { return place_ ? place_->bytes() : std::span<std::uint8_t>(fresh_); }

 private:
  friend class Answer;
  std::unique_ptr<Place> place_;
  Bytes fresh_;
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
  // Memory of `size` bytes, whose room was reserved, for a raw answer the command fills in
  // place; none where this sink has no such memory now (the command fills a fresh buffer).
  virtual std::unique_ptr<AnswerRoom::Place> place(std::uint64_t) { return nullptr; }
  // Answers with a place this sink gave, filled whole.
  virtual void placed(std::unique_ptr<AnswerRoom::Place> place) {
    auto filled = place->bytes();
    bytes(Bytes(filled.begin(), filled.end()));
  }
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
  // Room for a raw answer of `size` bytes that the command fills itself, reserved as by
  // `reserve`; none (answer the busy error) when there is no room for it now.
  std::optional<AnswerRoom> room(std::uint64_t size);
  // Answers with a room filled whole.
  void bytes(AnswerRoom room);
  bool answered() const { return done_.load(); }

 private:
  bool claim();
  std::unique_ptr<ReplySink> sink_;
  std::atomic<bool> done_{false};
};

// A raw body read where the platform received it (a range of shared memory the page
// wrote) rather than copied: only commands whose row asks for it (`Body::in_place`) get
// one, every other gets `Bytes`. The memory and the body's room among the bytes in flight
// stay while any copy of the view lives, and the call's answer goes out only once the last
// copy is let go, since the page reuses that memory once its call is answered. The page
// can still write there meanwhile: a command takes its body in place only when nothing it
// checks depends on the bytes.
class BodyView {
 public:
  BodyView(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> hold)
      : bytes_(bytes), hold_(std::move(hold)) {}
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> hold_;
};

// A payload is either named JSON arguments or a raw byte body, owned or in place.
using Payload = std::variant<Json, Bytes, BodyView>;

struct CommandCall {
  std::string name;
  std::string window;  // the calling window's label, known natively
  Payload payload;
  Headers headers;
  std::shared_ptr<Answer> answer;

  bool has_raw_body() const { return !std::holds_alternative<Json>(payload); }
  // The raw body's bytes wherever they lie; none for JSON arguments.
  std::span<const std::uint8_t> raw_body() const {
    if (const auto* view = std::get_if<BodyView>(&payload)) return view->bytes();
    if (const auto* owned = std::get_if<Bytes>(&payload)) return *owned;
    return {};
  }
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
