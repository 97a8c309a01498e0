/*
 * Hands out a bounded number of places and takes one back from the busiest address when all are
 * taken. An Entry is shared by the owner's list and the caller's Place, and its `gone` flag,
 * guarded by the owner's lock, records that it no longer counts. Eviction in take and return
 * through give_back both set it, so whichever comes first settles the count.
 */
#include "live/net/peer_places.hpp"

#include <utility>

namespace kl::live::net {

struct PeerPlaces::Entry {
  boost::asio::ip::address address;
  std::function<void()> cut;
  bool gone = false;
};

std::shared_ptr<PeerPlaces> PeerPlaces::make(std::size_t max_heads, std::size_t max_per_address) {
  return std::shared_ptr<PeerPlaces>(new PeerPlaces(max_heads, max_per_address));
}

std::optional<PeerPlaces::Place> PeerPlaces::take(const boost::asio::ip::address& address) {
  std::function<void()> cut;
  auto entry = std::make_shared<Entry>(Entry{address, {}, false});
  {
    std::lock_guard guard(lock_);
    auto& mine = by_address_[address];
    if (mine.size() >= per_address_) {
      // The lookup above created an empty list, which must not stay behind when the bound is zero.
      if (mine.empty()) by_address_.erase(address);
      return std::nullopt;
    }
    if (count_ >= max_) {
      auto most = by_address_.end();
      // The comparison is strict, so among equals the first address in map order loses its oldest
      // place.
      for (auto it = by_address_.begin(); it != by_address_.end(); ++it)
        if (most == by_address_.end() || it->second.size() > most->second.size()) most = it;
      auto oldest = most->second.front();
      most->second.pop_front();
      // `mine` may be that list: it holds the newcomer below, so only another empties here.
      if (most->second.empty() && most->first != address) by_address_.erase(most);
      --count_;
      oldest->gone = true;
      cut = std::move(oldest->cut);
    }
    by_address_[address].push_back(entry);
    ++count_;
  }
  // The callback may drop a Place, whose release takes the same non-recursive lock, so it must run
  // after the guard has gone.
  if (cut) cut();
  return Place(shared_from_this(), std::move(entry));
}

std::size_t PeerPlaces::size() const {
  std::lock_guard guard(lock_);
  return count_;
}

void PeerPlaces::give_back(const std::shared_ptr<Entry>& entry) {
  std::lock_guard guard(lock_);
  // An evicted entry has already left the list and the count.
  if (entry->gone) return;
  entry->gone = true;
  entry->cut = nullptr;
  auto it = by_address_.find(entry->address);
  it->second.remove(entry);
  if (it->second.empty()) by_address_.erase(it);
  --count_;
}

PeerPlaces::Place::Place(std::shared_ptr<PeerPlaces> owner, std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), entry_(std::move(entry)) {}

PeerPlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

PeerPlaces::Place::~Place() { release(); }

// Needs a Place that still has its owner, so not one released or moved from.
bool PeerPlaces::Place::on_cut(std::function<void()> cut) {
  std::lock_guard guard(owner_->lock_);
  if (entry_->gone) return false;
  entry_->cut = std::move(cut);
  return true;
}

void PeerPlaces::Place::release() {
  if (!owner_) return;
  owner_->give_back(entry_);
  owner_.reset();
  entry_.reset();
}

}  // namespace kl::live::net
