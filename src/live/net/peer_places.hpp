#pragma once
// A listener's places for its connections (those reading a request head, say, or those past
// it), bounded in all and per peer address. A newcomer from an address at its bound gets none.
// A newcomer that finds every place taken gets the place of the oldest connection of the
// address that holds the most, which is cut: strangers that hold many places lose them to
// each other, never to a peer with one place of its own. Any thread.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace kl::live::net {

class PeerPlaces : public std::enable_shared_from_this<PeerPlaces> {
  struct Entry;

 public:
  // Gives the place back when released or dropped.
  class Place {
   public:
    Place(std::shared_ptr<PeerPlaces> owner, std::shared_ptr<Entry> entry);
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();
    // How the connection is cut when its place goes to a newcomer (it runs on the thread
    // that took the newcomer's place, outside any lock); a later call replaces it. False
    // when it was cut already.
    bool on_cut(std::function<void()> cut);
    void release();

   private:
    std::shared_ptr<PeerPlaces> owner_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<PeerPlaces> make(std::size_t max_heads, std::size_t max_per_address);

  // None when `address` holds its bound already.
  std::optional<Place> take(const boost::asio::ip::address& address);
  std::size_t size() const;

 private:
  PeerPlaces(std::size_t max_heads, std::size_t max_per_address) : max_(max_heads), per_address_(max_per_address) {}
  void give_back(const std::shared_ptr<Entry>& entry);

  const std::size_t max_;
  const std::size_t per_address_;
  mutable std::mutex lock_;
  std::size_t count_ = 0;
  // Oldest first.
  std::map<boost::asio::ip::address, std::list<std::shared_ptr<Entry>>> by_address_;
};

}  // namespace kl::live::net
