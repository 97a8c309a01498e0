#pragma once
// What other hosts (and this one, through multicast loop) announce, as the responder keeps
// it for its searches. Everything in it comes from the network, so everything is bounded:
// at most `max_cached_records` records in all and a few per name, none kept longer than
// `longest_kept_ttl` whatever its sender asked, and a new record past the bound pushes out
// the one heard longest ago. Learning a record, and settling what a packet changed, look
// only at the names that packet named: the work per packet does not grow with the cache.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mdns/dns.hpp"
#include "platform/mdns/mdns.hpp"

namespace kl::mdns {

inline constexpr std::size_t max_cached_records = 2048;
inline constexpr std::uint32_t longest_kept_ttl = 4500;     // seconds: the usual TTL of PTR and TXT
inline constexpr std::size_t max_targets_per_instance = 8;  // hosts that announce one name
inline constexpr std::size_t max_addresses_per_host = 16;
inline constexpr std::size_t max_instances_per_host = 32;  // SRV records that name one host
inline constexpr std::size_t max_types_per_instance = 8;   // PTR records that name one instance

// What the searches of `type_key` hear of a change.
struct CacheNews {
  std::string type_key;
  BrowseEvent event;
};

class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Cache(std::size_t max_records = max_cached_records) : max_records_(max_records) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Takes one record of a response. A goodbye, or a record pushed out, of a service the
  // searches were told of adds its removal to `news`.
  void learn(const Record& r, bool from_this_computer, Clock::time_point now, std::vector<CacheNews>& news);
  // After a response's records: the services of searched types they completed (each told
  // once), and the questions that would complete the others they named.
  template <class Searched>
  void settle(const Searched& searched, std::vector<CacheNews>& news, std::vector<Question>& missing) {
    for (const auto& instance : touched_)
      for (auto t = types_of_.lower_bound({instance, {}}); t != types_of_.end() && t->first == instance; ++t)
        if (searched(t->second)) look_at(t->second, instance, false, news, nullptr, missing);
    touched_.clear();
  }
  // For a new search: every complete service of the type (the searches count as told of
  // it), and the questions that would complete the rest.
  void resolved_of(const std::string& type_key, std::vector<ResolvedService>& out, std::vector<Question>& missing);
  // Drops what expired; removals of told services go to `news`.
  void expire(Clock::time_point now, std::vector<CacheNews>& news);
  // Whether the answer to `q` (SRV, TXT, or an address of a host) is held.
  bool holds(const Question& q) const;
  std::size_t size() const { return records_.size(); }

 private:
  enum class Kind : std::uint8_t { ptr, srv, txt, address };
  struct Key {
    Kind kind;
    std::string owner;  // the record's name as a key
    std::string data;   // PTR: the instance; SRV: the host; A/AAAA: the address bytes; TXT: empty
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    DnsName name;    // PTR: the instance; SRV: the instance (its own name)
    DnsName target;  // SRV: the host
    std::uint16_t port = 0;
    bool from_this_computer = false;
    bool reported = false;  // SRV: the searches were told of this host's service
    std::vector<TxtEntry> txt;
    net::IpAddress address;
    std::uint64_t arrival = 0;  // addresses are told in the order they came
    std::list<const Key*>::iterator age;
    std::multimap<Clock::time_point, const Key*>::iterator expiry;
  };
  using Records = std::map<Key, Entry>;

  Records::iterator range_begin(Kind kind, const std::string& owner);
  Records::const_iterator range_begin(Kind kind, const std::string& owner) const;
  bool in_range(Records::const_iterator it, Kind kind, const std::string& owner) const;
  std::size_t count(Kind kind, const std::string& owner) const;
  std::size_t count_types(const std::string& instance_key) const;
  std::size_t count_instances(const std::string& host_key) const;

  // The entry of `key`, refreshed, or added (pushing out the oldest when the cache is full).
  Entry* keep(Key key, Clock::time_point expires, std::vector<CacheNews>& news, bool& added);
  void remove(Records::iterator it, std::vector<CacheNews>& news);
  void touch_host(const std::string& host_key);
  void look_at(const std::string& type_key, const std::string& instance_key, bool all, std::vector<CacheNews>& news,
               std::vector<ResolvedService>* out, std::vector<Question>& missing);
  std::optional<ResolvedService> resolve(const Entry& instance, const Entry& target) const;

  std::size_t max_records_;
  std::uint64_t arrivals_ = 0;
  Records records_;
  std::list<const Key*> by_age_;  // front: heard longest ago
  std::multimap<Clock::time_point, const Key*> by_expiry_;
  std::set<std::pair<std::string, std::string>> types_of_;      // (instance, type) of each PTR
  std::set<std::pair<std::string, std::string>> instances_of_;  // (host, instance) of each SRV
  std::set<std::string> touched_;                               // instances named since the last settle
};

}  // namespace kl::mdns
