#pragma once
// The mDNS responder and browser: one UDP socket on 224.0.0.251:5353 shared with any
// system responder (address and port reuse), joined on every IPv4 interface that is up
// and takes multicast, with multicast loop on so that this computer's own searches find
// its own services. It does no probing (two hosts may announce one name, which is the
// point), announces twice, answers PTR, SRV, TXT and address questions, and says goodbye
// on unregister and when it ends. Its work runs on a thread of its own ("kl-mdns").
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/mdns/mdns.hpp"

namespace kl::mdns {

// Limits of one responder; past them a registration or search is refused, and records
// of other hosts are dropped.
inline constexpr std::size_t max_registrations = 64;
inline constexpr std::size_t max_browses = 64;
inline constexpr std::size_t max_cached_names = 512;

// A responder with its socket bound and its thread running; the error is the system's.
Result<std::shared_ptr<Mdns>> make_responder();

// A facility's responder, made on first use (its socket and thread cost nothing until a window
// announces or searches) and kept until the program ends. Thread-safe.
class ResponderSlot {
 public:
  using Maker = std::function<Result<std::shared_ptr<Mdns>>()>;
  explicit ResponderSlot(Maker make = make_responder) : make_(make ? std::move(make) : Maker(make_responder)) {}

  // The responder, made now if it is not yet; "mdns: " and the system's text when it cannot be.
  Result<std::shared_ptr<Mdns>> get();
  // The responder when it has been made; never makes one.
  std::shared_ptr<Mdns> existing();

 private:
  Maker make_;
  std::mutex lock_;
  std::shared_ptr<Mdns> responder_;
};

}  // namespace kl::mdns
