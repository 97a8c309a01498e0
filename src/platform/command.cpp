/*
 * Carries the answer to a command call from whichever thread makes it to a reply sink, and keeps
 * the call's headers. Every answering method must first win one atomic claim, so a late or second
 * answer is dropped. The recording sink stores the outcome under a mutex in state it shares with a
 * RecordedReply, which can therefore be read or waited on after the Answer is gone.
 */
#include "platform/command.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace kl {

namespace {}  // namespace

// Setting a name again replaces the value in place, so "X-A" followed by "x-a" leaves one entry.
void Headers::set(std::string_view name, std::string value) {
  auto key = ascii_lower(name);
  for (auto& [n, v] : items_)
    if (n == key) {
      v = std::move(value);
      return;
    }
  items_.emplace_back(std::move(key), std::move(value));
}

// The name is compared as given: one with a capital letter never matches the lower-case keys.
const std::string* Headers::find(std::string_view lower_name) const {
  for (const auto& [n, v] : items_)
    if (n == lower_name) return &v;
  return nullptr;
}

Answer::~Answer() {
  // A call must never leave its page promise hanging, even when a handler forgot it.
  if (!done_.load()) error("error: the command ended without an answer");
}

bool Answer::claim() {
  bool expected = false;
  // When several threads answer at once, only the one that turns false into true gets through to
  // the sink.
  return done_.compare_exchange_strong(expected, true);
}

void Answer::json_text(std::string text) {
  if (claim()) sink_->json_text(std::move(text));
}
void Answer::bytes(Bytes bytes) {
  if (claim()) sink_->bytes(std::move(bytes));
}
// Reserving comes first because a sink's place counts on room already taken; an answered call gets
// none.
std::optional<AnswerRoom> Answer::room(std::uint64_t size) {
  if (!reserve(size)) return std::nullopt;
  if (auto place = sink_->place(size)) return AnswerRoom(std::move(place));
  return AnswerRoom(std::size_t(size));
}
void Answer::bytes(AnswerRoom room) {
  // A losing room is destroyed on return, which lets its place give the memory back.
  if (!claim()) return;
  if (room.place_)
    sink_->placed(std::move(room.place_));
  else
    sink_->bytes(std::move(room.fresh_));
}
void Answer::error(std::string text) {
  if (claim()) sink_->error(std::move(text));
}

struct RecordedReply::State {
  mutable std::mutex m;
  std::condition_variable cv;
  Kind kind = Kind::none;
  std::string text;
  Bytes bytes;
};

namespace {
class RecordingSink final : public ReplySink {
 public:
  explicit RecordingSink(std::shared_ptr<RecordedReply::State> s) : s_(std::move(s)) {}
  void json_text(std::string text) override { put(RecordedReply::Kind::json, std::move(text), {}); }
  void bytes(Bytes b) override { put(RecordedReply::Kind::bytes, {}, std::move(b)); }
  void error(std::string text) override { put(RecordedReply::Kind::error, std::move(text), {}); }

 private:
  void put(RecordedReply::Kind k, std::string t, Bytes b) {
    std::lock_guard lock(s_->m);
    s_->kind = k;
    s_->text = std::move(t);
    s_->bytes = std::move(b);
    s_->cv.notify_all();
  }
  std::shared_ptr<RecordedReply::State> s_;
};
}  // namespace

RecordedReply::Kind RecordedReply::kind() const {
  std::lock_guard lock(state->m);
  return state->kind;
}
std::string RecordedReply::text() const {
  std::lock_guard lock(state->m);
  return state->text;
}
Bytes RecordedReply::bytes() const {
  std::lock_guard lock(state->m);
  return state->bytes;
}
Json RecordedReply::json() const {
  // An answer may carry back what a page handed over, so it is read with the pages' bounds.
  auto value = parse_json_within(text(), page_arguments_bounds);
  return value ? std::move(*value) : Json(Json::value_t::discarded);
}
bool RecordedReply::wait_for(int ms) const {
  std::unique_lock lock(state->m);
  // The condition is tested before sleeping, so an answer recorded earlier returns true at once.
  return state->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->kind != Kind::none; });
}

std::pair<std::shared_ptr<Answer>, RecordedReply> recorded_answer() {
  RecordedReply r{std::make_shared<RecordedReply::State>()};
  return {std::make_shared<Answer>(std::make_unique<RecordingSink>(r.state)), r};
}

}  // namespace kl
