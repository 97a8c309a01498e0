#pragma once
// The mDNS responder and browser: one UDP socket on 224.0.0.251:5353 shared with any
// system responder (address and port reuse), joined on every IPv4 interface that is up
// and takes multicast, with multicast loop on so that this computer's own searches find
// its own services. It does no probing (two hosts may announce one name, which is the
// point), announces twice, answers PTR, SRV, TXT and address questions, and says goodbye
// on unregister and when it ends. Its work runs on a thread of its own ("kl-mdns").
//
// It keeps to RFC 6762 towards strangers: a question to the group is answered to the
// group, each record at most once a second on each interface; a question from a one-shot
// resolver (a port other than 5353) or sent to this computer's address is answered
// directly, every time, and only when its source is on a subnet of the interface it came
// in on; answers are learnt only from port 5353, and a direct one only from such a
// source. What it learns is held in a bounded cache (cache.hpp).
//
// A program has one responder: every facility that announces or searches shares it, so a
// datagram to this computer's port 5353 always reaches the one that holds the names.
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/mdns/mdns.hpp"

namespace kl::mdns {

// Limits of the responder; past them a registration or search is refused.
inline constexpr std::size_t max_registrations = 64;
inline constexpr std::size_t max_browses = 64;

// The program's responder, with its socket bound and its thread running: made on first use
// and shared while anyone holds it; the error is the system's.
Result<std::shared_ptr<Mdns>> process_responder();

// A facility's responder, made on first use (its socket and thread cost nothing until a window
// announces or searches) and kept until the program ends. Thread-safe.
class ResponderSlot {
 public:
  using Maker = std::function<Result<std::shared_ptr<Mdns>>()>;
  explicit ResponderSlot(Maker make = process_responder) : make_(make ? std::move(make) : Maker(process_responder)) {}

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
