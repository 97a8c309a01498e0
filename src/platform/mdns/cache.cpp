/*
 * Keeps multicast DNS records in one ordered map and works out from them which service instances
 * are complete. A record passes from `learn` through `keep` into the map, and the instances it may
 * affect are marked in `touched_`; `look_at` joins an instance's PTR, SRV, TXT and address records
 * into a service, or lists the questions still open. `by_age_` and `by_expiry_` point at keys
 * inside the map, and `types_of_` and `instances_of_` are reverse indexes, so a record must leave
 * through `remove`, which keeps them in step.
 */
#include "platform/mdns/cache.hpp"

#include <algorithm>

namespace kl::mdns {
namespace {

// Splits at the first "=" only: "a=b=c" gives key "a" and value "b=c". "flag" gets no value while
// "flag=" gets an empty one; strings that are empty or start with "=" are skipped.
std::vector<TxtEntry> txt_entries(const std::vector<std::string>& strings) {
  std::vector<TxtEntry> out;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos)
      out.push_back({s, std::nullopt});
    else
      out.push_back({s.substr(0, eq), s.substr(eq + 1)});
  }
  return out;
}

// The family digit goes before the raw bytes, so an IPv4 and an IPv6 address never share a key.
std::string address_key(const net::IpAddress& a) {
  const auto& b = a.bytes();
  return std::string(a.is_v4() ? "4" : "6") + std::string(b.begin(), b.end());
}

}  // namespace

// Empty data sorts first, so this lands on the owner's first record of the kind, or beyond where
// it would be; `in_range` tells the two apart.
Cache::Records::iterator Cache::range_begin(Kind kind, const std::string& owner) {
  return records_.lower_bound(Key{kind, owner, {}});
}

Cache::Records::const_iterator Cache::range_begin(Kind kind, const std::string& owner) const {
  return records_.lower_bound(Key{kind, owner, {}});
}

bool Cache::in_range(Records::const_iterator it, Kind kind, const std::string& owner) const {
  return it != records_.end() && it->first.kind == kind && it->first.owner == owner;
}

std::size_t Cache::count(Kind kind, const std::string& owner) const {
  std::size_t n = 0;
  for (auto it = range_begin(kind, owner); in_range(it, kind, owner); ++it) ++n;
  return n;
}

// Refreshes a known record, moving it to the young end of `by_age_`, or adds one, first evicting
// the least recently refreshed when the map is full. That eviction may itself add removal news.
// When `added` is set, the caller still has to fill in the entry.
Cache::Entry* Cache::keep(Key key, Clock::time_point expires, std::vector<CacheNews>& news, bool& added) {
  added = false;
  if (auto it = records_.find(key); it != records_.end()) {
    auto& e = it->second;
    by_age_.splice(by_age_.end(), by_age_, e.age);
    by_expiry_.erase(e.expiry);
    e.expiry = by_expiry_.emplace(expires, &it->first);
    return &e;
  }
  if (records_.size() >= max_records_ && !by_age_.empty()) remove(records_.find(*by_age_.front()), news);
  auto [it, _] = records_.emplace(std::move(key), Entry{});
  auto& e = it->second;
  e.age = by_age_.insert(by_age_.end(), &it->first);
  e.expiry = by_expiry_.emplace(expires, &it->first);
  e.arrival = ++arrivals_;
  added = true;
  return &e;
}

// News goes out only for a service that was reported before. Losing the PTR record withdraws the
// instance on all its hosts, so the event names no host and the SRV flags are reset; losing one
// SRV record names just that host.
void Cache::remove(Records::iterator it, std::vector<CacheNews>& news) {
  const auto& key = it->first;
  auto& e = it->second;
  std::optional<std::string> gone_host;
  bool told = false;
  if (key.kind == Kind::ptr) {
    types_of_.erase({key.data, key.owner});
    // The service is gone as a whole: every host's announcement of it.
    for (auto t = range_begin(Kind::srv, key.data); in_range(t, Kind::srv, key.data); ++t)
      told = std::exchange(t->second.reported, false) || told;
  } else if (key.kind == Kind::srv) {
    instances_of_.erase({key.data, key.owner});
    told = e.reported;
    gone_host = key.data;
  }
  // The first label is the instance and the rest its type: `a._http._tcp.local` is filed under the
  // key of `_http._tcp.local`.
  if (told && e.name.size() >= 3) {
    BrowseEvent gone;
    gone.kind = BrowseEvent::Kind::removed;
    gone.service.full_name = name_text(e.name);
    gone.service.instance = e.name[0];
    if (gone_host) gone.service.host = *gone_host;
    news.push_back({name_key(DnsName(e.name.begin() + 1, e.name.end())), std::move(gone)});
  }
  // The entry holds its own places in both indexes, so it has to be erased last.
  by_age_.erase(e.age);
  by_expiry_.erase(e.expiry);
  records_.erase(it);
}

void Cache::touch_host(const std::string& host_key) {
  for (auto it = instances_of_.lower_bound({host_key, {}}); it != instances_of_.end() && it->first == host_key; ++it)
    touched_.insert(it->second);
}

void Cache::learn(const Record& r, bool from_this_computer, Clock::time_point now, std::vector<CacheNews>& news) {
  const auto owner = name_key(r.name);
  const auto expires = now + std::chrono::seconds(std::min(r.ttl, longest_kept_ttl));
  Key key{Kind::ptr, owner, {}};
  switch (r.type) {
    case type::ptr:
      key.data = name_key(r.target);
      break;
    case type::srv:
      key.kind = Kind::srv;
      key.data = name_key(r.target);
      break;
    case type::txt:
      // The data stays empty, so an owner has one TXT record and a newer one replaces its strings.
      key.kind = Kind::txt;
      break;
    case type::a:
    case type::aaaa:
      key.kind = Kind::address;
      key.data = address_key(r.address);
      break;
    default:
      return;
  }
  auto found = records_.find(key);
  // A TTL of zero withdraws the record at once; for one not held there is nothing to do.
  if (r.ttl == 0) {
    if (found != records_.end()) remove(found, news);
    return;
  }
  // Only new records are held to the limits, so a name already at its limit can still have its
  // records refreshed.
  if (found == records_.end()) {
    // The bounds of one name; a record past them is not kept.
    if (key.kind == Kind::ptr && count_types(key.data) >= max_types_per_instance) return;
    if (key.kind == Kind::srv &&
        (count(Kind::srv, owner) >= max_targets_per_instance || count_instances(key.data) >= max_instances_per_host))
      return;
    if (key.kind == Kind::address && count(Kind::address, owner) >= max_addresses_per_host) return;
  }
  bool added = false;
  auto* e = keep(key, expires, news, added);
  switch (key.kind) {
    case Kind::ptr:
      if (added) {
        e->name = r.target;
        types_of_.insert({key.data, owner});
      }
      touched_.insert(key.data);
      return;
    case Kind::srv:
      if (added) {
        e->name = r.name;
        e->target = r.target;
        e->from_this_computer = from_this_computer;
        instances_of_.insert({key.data, owner});
      }
      // The port follows each refresh, while the names and origin stay as first learned.
      e->port = r.port;
      touched_.insert(owner);
      return;
    case Kind::txt:
      e->txt = txt_entries(r.strings);
      touched_.insert(owner);
      return;
    case Kind::address:
      e->address = r.address;
      // Only a new address can complete the instances on this host; a refreshed one adds nothing
      // to them.
      if (added) touch_host(owner);
      return;
  }
}

std::size_t Cache::count_types(const std::string& instance_key) const {
  std::size_t n = 0;
  for (auto it = types_of_.lower_bound({instance_key, {}}); it != types_of_.end() && it->first == instance_key; ++it)
    ++n;
  return n;
}

std::size_t Cache::count_instances(const std::string& host_key) const {
  std::size_t n = 0;
  for (auto it = instances_of_.lower_bound({host_key, {}}); it != instances_of_.end() && it->first == host_key; ++it)
    ++n;
  return n;
}

// Gives nothing until the TXT record and at least one address of the target host are held.
std::optional<ResolvedService> Cache::resolve(const Entry& instance, const Entry& target) const {
  const auto instance_key = name_key(instance.name);
  auto txt = records_.find(Key{Kind::txt, instance_key, {}});
  if (txt == records_.end()) return std::nullopt;
  const auto host_key = name_key(target.target);
  std::vector<const Entry*> addresses;
  for (auto it = range_begin(Kind::address, host_key); in_range(it, Kind::address, host_key); ++it)
    addresses.push_back(&it->second);
  if (addresses.empty()) return std::nullopt;
  // Arrival numbers survive a refresh, so addresses come in the order they were first learned, not
  // in key order.
  std::sort(addresses.begin(), addresses.end(), [](const auto* a, const auto* b) { return a->arrival < b->arrival; });
  ResolvedService s;
  s.full_name = name_text(instance.name);
  s.instance = instance.name.empty() ? std::string() : instance.name[0];
  s.host = name_text(target.target);
  s.port = target.port;
  for (const auto* a : addresses) s.addresses.push_back(a->address);
  s.txt = txt->second.txt;
  s.from_this_computer = target.from_this_computer;
  return s;
}

// Without `all`, targets already reported are skipped, so refreshes do not repeat the news.
// Services go to `out` when it is given and to `news` otherwise; both ways mark the target
// reported, which lets `remove` announce its loss later.
void Cache::look_at(const std::string& type_key, const std::string& instance_key, bool all,
                    std::vector<CacheNews>& news, std::vector<ResolvedService>* out, std::vector<Question>& missing) {
  auto ptr = records_.find(Key{Kind::ptr, type_key, instance_key});
  if (ptr == records_.end()) return;
  const auto& instance = ptr->second;
  bool has_target = false;
  for (auto it = range_begin(Kind::srv, instance_key); in_range(it, Kind::srv, instance_key); ++it) {
    has_target = true;
    auto& target = it->second;
    if (target.reported && !all) continue;
    if (auto s = resolve(instance, target)) {
      target.reported = true;
      if (out)
        out->push_back(std::move(*s));
      else
        news.push_back({type_key, {BrowseEvent::Kind::resolved, std::move(*s)}});
    } else if (!in_range(range_begin(Kind::address, name_key(target.target)), Kind::address, name_key(target.target))) {
      // Reached only when the host has no address at all; a missing TXT record is asked for once,
      // after the loop.
      missing.push_back({target.target, type::a, false});
      missing.push_back({target.target, type::aaaa, false});
    }
  }
  if (!has_target) missing.push_back({instance.name, type::srv, false});
  if (!records_.contains(Key{Kind::txt, instance_key, {}})) missing.push_back({instance.name, type::txt, false});
}

void Cache::resolved_of(const std::string& type_key, std::vector<ResolvedService>& out,
                        std::vector<Question>& missing) {
  std::vector<CacheNews> unused;
  for (auto it = range_begin(Kind::ptr, type_key); in_range(it, Kind::ptr, type_key); ++it)
    look_at(type_key, it->first.data, true, unused, &out, missing);
}

// Each `remove` also takes the record out of `by_expiry_`, which moves the loop on. A record
// expiring exactly at `now` goes too.
void Cache::expire(Clock::time_point now, std::vector<CacheNews>& news) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now)
    remove(records_.find(*by_expiry_.begin()->second), news);
}

bool Cache::holds(const Question& q) const {
  const auto owner = name_key(q.name);
  switch (q.type) {
    case type::srv:
      return in_range(range_begin(Kind::srv, owner), Kind::srv, owner);
    case type::txt:
      return records_.contains(Key{Kind::txt, owner, {}});
    case type::a:
    case type::aaaa:
      return in_range(range_begin(Kind::address, owner), Kind::address, owner);
    // PTR questions end here, so they count as not held however many instances are cached.
    default:
      return false;
  }
}

}  // namespace kl::mdns
