/*
 * Hands answers from the delivering thread to the waiting one and guards the token. PendingReplies
 * maps a request id to a channel; deliver looks the id up and sends, which wakes the thread
 * blocked in receive. Each class locks for itself, so callers need no lock of their own.
 */
#include "control/state.hpp"

namespace kl {

void ReplyChannel::send(HubAnswer answer) {
  std::lock_guard guard(lock_);
  if (answer_) return;
  answer_ = std::move(answer);
  arrived_.notify_all();
}

std::optional<HubAnswer> ReplyChannel::receive(std::chrono::milliseconds wait) {
  // The predicate is tested before sleeping, so an answer sent earlier returns at once, and a
  // spurious wake-up goes back to waiting.
  std::unique_lock guard(lock_);
  // The monotonic clock, from now: a change of the wall clock neither ends nor stretches it.
  if (!arrived_.wait_for(guard, wait, [&] { return answer_.has_value(); })) return std::nullopt;
  // The moved-from optional still holds a value, so send goes on dropping later answers; receive
  // an answer only once per channel.
  return std::move(answer_);
}

void PendingReplies::enter(std::uint64_t id, std::shared_ptr<ReplyChannel> channel) {
  std::lock_guard guard(lock_);
  waiting_[id] = std::move(channel);
}

bool PendingReplies::deliver(std::uint64_t id, HubAnswer answer) {
  std::lock_guard guard(lock_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return false;
  it->second->send(std::move(answer));
  // Erased under the same lock as the lookup, so a second delivery for this id returns false.
  waiting_.erase(it);
  return true;
}

void PendingReplies::remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  waiting_.erase(id);
}

std::size_t PendingReplies::size() const {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

std::string TokenCell::get() const {
  std::lock_guard guard(lock_);
  return token_;
}

void TokenCell::set(std::string token) {
  std::lock_guard guard(lock_);
  token_ = std::move(token);
}

std::string ControlServer::token() const { return token_->get(); }

void ControlServer::set_token(std::string token) { token_->set(std::move(token)); }

void Control::close_for_exit() {
  std::lock_guard guard(server_lock);
  if (auto running = std::move(server)) running->http->unblock();
}

}  // namespace kl
