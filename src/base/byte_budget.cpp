/*
 * Counts the bytes held per owner and in all under one mutex, and grants or refuses at once. A
 * share starts empty, grows through the budget and returns its whole amount when destroyed. It
 * also keeps the budget alive through a shared pointer, so that return has somewhere to go.
 */
#include "base/byte_budget.hpp"

namespace kl {

std::shared_ptr<ByteBudget> ByteBudget::make(Limits limits) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(limits));
}

std::unique_ptr<ByteBudget::Share> ByteBudget::take(const std::string& owner, std::uint64_t bytes) {
  std::unique_ptr<Share> share(new Share(shared_from_this(), owner));
  // A refused share is destroyed here still holding zero bytes, so its destructor changes no
  // count.
  if (!grow(*share, bytes)) return nullptr;
  return share;
}

bool ByteBudget::grow(Share& share, std::uint64_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard lock(mu_);
  auto it = owners_.find(share.owner_);
  const std::uint64_t owner_now = it == owners_.end() ? 0 : it->second;
  // Alone: nothing but this share's own bytes is held under that bound.
  const bool owner_fits = owner_now + bytes <= limits_.per_owner || owner_now == share.bytes_;
  // With a total of 100, a first share may take 150, as 0 == 0; another asking for 10 is then
  // refused, since 160 > 100 and 150 != 0.
  const bool total_fits = total_ + bytes <= limits_.total || total_ == share.bytes_;
  if (!owner_fits || !total_fits) return false;
  // The entry is made only after both bounds pass, so a refusal leaves no owner at zero.
  if (it == owners_.end()) it = owners_.emplace(share.owner_, 0).first;
  it->second += bytes;
  total_ += bytes;
  share.bytes_ += bytes;
  return true;
}

void ByteBudget::give_back(Share& share) {
  std::lock_guard lock(mu_);
  if (share.bytes_ == 0) return;
  auto it = owners_.find(share.owner_);
  if (it != owners_.end() && (it->second -= share.bytes_) == 0) owners_.erase(it);
  total_ -= share.bytes_;
  share.bytes_ = 0;
}

std::uint64_t ByteBudget::in_flight() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::uint64_t ByteBudget::in_flight(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second;
}

ByteBudget::Share::~Share() { budget_->give_back(*this); }

bool ByteBudget::Share::grow(std::uint64_t bytes) { return budget_->grow(*this, bytes); }

std::uint64_t ByteBudget::Share::bytes() const {
  std::lock_guard lock(budget_->mu_);
  return bytes_;
}

}  // namespace kl
