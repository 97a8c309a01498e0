#pragma once
// What the facilities need of mDNS and DNS-SD: describe a service, announce it, withdraw
// it, and look for the services of a type. The real responder (responder.hpp) speaks
// multicast DNS on its own thread; tests of commands use the in-memory double
// (platform/fake/fake_mdns.hpp). Announcements and searches are handles, so two windows
// that announce one name, or search at once, never undo each other.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/result.hpp"
#include "platform/mdns/dns.hpp"
#include "platform/net/address.hpp"

namespace kl::mdns {

// One TXT property: "key=value", or a key alone (no value).
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const TxtEntry&) const = default;
};

// A service to announce. Built only by `describe_service`, so a registration is never
// handed a name it cannot send.
struct Service {
  DnsName type;      // "_klrender._tcp.local."
  DnsName instance;  // the type with the instance label in front
  DnsName host;      // "klrender-0a1b2c3d.local."
  std::vector<net::IpAddress> addresses;
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;

  std::string full_name() const { return name_text(instance); }
};

// The service's description, or why it cannot be announced.
Result<Service> describe_service(const std::string& type, const std::string& instance, const std::string& host,
                                 const std::vector<net::IpAddress>& addresses, std::uint16_t port,
                                 const std::vector<TxtEntry>& txt);

// A service another host (or this one) announces, once its SRV, TXT and an address are known.
struct ResolvedService {
  std::string full_name;  // instance label, ".", type, as announced ("AB._klrender._tcp.local.")
  std::string instance;   // the instance label alone
  std::string host;       // the SRV target
  std::uint16_t port = 0;
  std::vector<net::IpAddress> addresses;  // in the order they arrived
  std::vector<TxtEntry> txt;
  // The SRV record came from one of this computer's own addresses.
  bool from_this_computer = false;

  // The TXT value of `key` (ASCII case ignored): none when absent or without value.
  std::optional<std::string> txt_value(std::string_view key) const;
};

struct BrowseEvent {
  enum class Kind { resolved, removed };
  Kind kind = Kind::resolved;
  ResolvedService service;  // for `removed`, the names only
};

using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, BrowseEvent)>;

// One search for a service type. It first replays what was already resolved, then
// reports what comes. Ends when dropped; another search of the same type goes on.
class Browse {
 public:
  virtual ~Browse() = default;
  // The next event, or none once `deadline` passed or the search ended. Waits without
  // holding a thread: the caller's coroutine is resumed on its own executor.
  boost::asio::awaitable<std::optional<BrowseEvent>> next(std::chrono::steady_clock::time_point deadline);
  // The same for a caller on the blocking pool, which may wait.
  std::optional<BrowseEvent> wait_next(std::chrono::steady_clock::time_point deadline);

 protected:
  explicit Browse(std::shared_ptr<EventChannel> events) : events_(std::move(events)) {}
  std::shared_ptr<EventChannel> events_;
};

// Events a search may hold before it is read; more are dropped, never queued without end.
inline constexpr std::size_t browse_queue_limit = 256;

class Mdns {
 public:
  virtual ~Mdns() = default;
  // Announces `service` until `unregister`; answers the registration's id. A second
  // registration of the same full name is announced beside the first.
  virtual Result<std::uint64_t> register_service(const Service& service) = 0;
  // Withdraws one registration (a goodbye); an unknown id changes nothing.
  virtual void unregister(std::uint64_t id) = 0;
  // Starts a search for `type` ("_uscan._tcp.local.").
  virtual Result<std::unique_ptr<Browse>> browse(const std::string& type) = 0;
};

}  // namespace kl::mdns
