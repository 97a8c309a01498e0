#include "platform/mdns/responder.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kl::mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint16_t mdns_port = 5353;
const auto group = asio::ip::make_address_v4("224.0.0.251");
constexpr std::uint32_t host_ttl = 120;      // SRV, A and AAAA
constexpr std::uint32_t service_ttl = 4500;  // PTR and TXT
constexpr auto tick = milliseconds(250);
constexpr auto first_query_gap = seconds(1);
constexpr auto longest_query_gap = seconds(60);
constexpr auto same_question_gap = seconds(1);

net::IpAddress from_asio(const asio::ip::address& a) {
  if (a.is_v4()) return net::IpAddress::v4(a.to_v4().to_bytes());
  return net::IpAddress::v6(a.to_v6().to_bytes());
}

std::vector<std::string> txt_strings(const std::vector<TxtEntry>& txt) {
  std::vector<std::string> out;
  for (const auto& e : txt) out.push_back(e.value ? e.key + "=" + *e.value : e.key);
  return out;
}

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

// The IPv4 addresses of the interfaces that are up and take multicast, and every address
// of this computer (both families) for telling its own answers apart.
struct Interfaces {
  std::vector<asio::ip::address_v4> multicast;
  std::vector<net::IpAddress> own;
};

Interfaces read_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> named;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    auto a = net::SocketAddress::from_sockaddr(i->ifa_addr);
    if (!a) continue;
    out.own.push_back(a->ip);
    // Loopback has no multicast flag unless someone turned it on for a machine of its own.
    // One address per interface: the group is joined once on each.
    if (a->ip.is_v4() && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) && named.insert(i->ifa_name).second)
      out.multicast.push_back(asio::ip::address_v4(*a->ip.as_v4()));
  }
  ::freeifaddrs(list);
  return out;
}

struct Registration {
  Service service;
  int announcements_left = 0;
};

struct BrowseEntry {
  std::string type_key;
  std::shared_ptr<EventChannel> events;
};

struct QuerySchedule {
  Clock::time_point next;
  Clock::duration gap{};
};

template <class T>
struct Cached {
  T value;
  Clock::time_point expires;
};

struct SrvTarget {
  DnsName host;
  std::uint16_t port = 0;
  bool from_this_computer = false;
};

// What other hosts (and this one, through multicast loop) announced.
struct Cache {
  std::map<std::string, std::map<std::string, Cached<DnsName>>> instances;  // type → instance → name
  std::map<std::string, std::vector<Cached<SrvTarget>>> srv;                // instance → targets
  std::map<std::string, Cached<std::vector<TxtEntry>>> txt;                 // instance
  std::map<std::string, std::vector<Cached<net::IpAddress>>> addresses;     // host
  std::set<std::pair<std::string, std::string>> reported;                   // (instance, host)

  std::size_t size() const { return srv.size() + txt.size() + addresses.size() + reported.size(); }
};

class Responder final : public Mdns, public std::enable_shared_from_this<Responder> {
 public:
  Responder() : socket_(io_), timer_(io_) {}
  ~Responder() override;

  Status open();
  void start();

  Result<std::uint64_t> register_service(const Service& service) override;
  void unregister(std::uint64_t id) override;
  Result<std::unique_ptr<Browse>> browse(const std::string& type) override;

  void end_browse(std::uint64_t id);

 private:
  // Everything below runs on the responder's thread.
  void receive();
  void on_tick();
  void rejoin();
  void handle(const Message& m, const udp::endpoint& from);
  void answer(const Message& query, const udp::endpoint& from);
  void learn(const Message& response, const udp::endpoint& from);
  void learn_record(const Record& r, bool from_this_computer, Clock::time_point now);
  void report_resolved();
  // A service (or one host's announcement of it) went away: searches that were told of it hear so.
  void forget(const std::string& instance_key, const DnsName& instance, const std::optional<std::string>& host);
  void report(const std::string& type_key, const BrowseEvent& event);
  void replay(std::uint64_t browse_id);
  void ask_missing(bool all_now);
  void expire(Clock::time_point now);
  std::optional<ResolvedService> resolved(const std::string& instance_key, const DnsName& instance,
                                          const SrvTarget& target) const;
  std::vector<Record> records_of(const Service& s, std::uint32_t ttl_scale, bool with_shared) const;
  bool another_holds(const Service& s, std::uint64_t except) const;
  void send(const Message& m);
  void send_to(const Message& m, const udp::endpoint& to);

  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  std::thread thread_;
  std::array<std::uint8_t, 9000> buffer_{};
  udp::endpoint from_;

  std::mutex counts_m_;  // the bounds, checked on the caller's thread
  std::size_t registrations_count_ = 0, browses_count_ = 0;
  std::atomic<std::uint64_t> next_id_{1};

  std::uint64_t ticks_ = 0;
  Interfaces interfaces_;
  std::set<asio::ip::address_v4> joined_;
  std::map<std::uint64_t, Registration> registrations_;
  std::map<std::uint64_t, BrowseEntry> browses_;
  std::map<std::string, QuerySchedule> queries_;  // by type key, while a search runs
  std::map<std::string, DnsName> browsed_types_;
  std::map<std::string, Clock::time_point> asked_;  // question key → when last asked
  Cache cache_;
};

class ResponderBrowse final : public Browse {
 public:
  ResponderBrowse(std::shared_ptr<Responder> owner, std::uint64_t id, std::shared_ptr<EventChannel> events)
      : Browse(std::move(events)), owner_(std::move(owner)), id_(id) {}
  ~ResponderBrowse() override {
    events_->close();
    owner_->end_browse(id_);
    // The channel lives in the responder's context: it goes before the responder may.
    events_.reset();
  }

 private:
  std::shared_ptr<Responder> owner_;
  std::uint64_t id_;
};

Responder::~Responder() {
  if (thread_.joinable()) {
    asio::post(io_, [this] {
      for (const auto& [id, r] : registrations_) {
        Message bye;
        bye.flags = response_flags;
        bye.answers = records_of(r.service, 0, !another_holds(r.service, id));
        send(bye);
      }
      io_.stop();
    });
    thread_.join();
  }
}

Status Responder::open() {
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (ec) return fail(ec.message());
  // Beside a system responder (and the other responder of this program) on the same port.
  socket_.set_option(udp::socket::reuse_address(true), ec);
  int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  socket_.bind(udp::endpoint(asio::ip::address_v4::any(), mdns_port), ec);
  if (ec) return fail("cannot bind port 5353: " + ec.message());
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  socket_.set_option(asio::ip::multicast::hops(255), ec);
  rejoin();
  return ok_status();
}

void Responder::start() {
  receive();
  timer_.expires_after(tick);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) on_tick();
  });
  thread_ = std::thread([this] {
    // Linux thread names hold 15 characters.
    pthread_setname_np(pthread_self(), "kl-mdns");
    io_.run();
  });
}

void Responder::rejoin() {
  interfaces_ = read_interfaces();
  for (const auto& a : interfaces_.multicast) {
    if (joined_.contains(a)) continue;
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(group, a), ec);
    if (!ec || ec == boost::system::errc::address_in_use) joined_.insert(a);
  }
  // An interface that went away is forgotten; the kernel dropped its membership with it.
  std::erase_if(joined_, [&](const auto& a) {
    return std::find(interfaces_.multicast.begin(), interfaces_.multicast.end(), a) == interfaces_.multicast.end();
  });
}

Result<std::uint64_t> Responder::register_service(const Service& service) {
  {
    std::lock_guard g(counts_m_);
    if (registrations_count_ >= max_registrations) return fail("too many registrations");
    ++registrations_count_;
  }
  const auto id = next_id_++;
  asio::post(io_, [this, id, service] {
    auto& r = registrations_[id];
    r.service = service;
    r.announcements_left = 1;
    Message m;
    m.flags = response_flags;
    m.answers = records_of(service, 1, true);
    send(m);
  });
  return id;
}

void Responder::unregister(std::uint64_t id) {
  asio::post(io_, [this, id] {
    auto it = registrations_.find(id);
    if (it == registrations_.end()) return;
    Message bye;
    bye.flags = response_flags;
    // The PTR and TXT of a name another registration still announces stay: a goodbye for
    // them would withdraw that one too.
    bye.answers = records_of(it->second.service, 0, !another_holds(it->second.service, id));
    registrations_.erase(it);
    {
      std::lock_guard g(counts_m_);
      --registrations_count_;
    }
    send(bye);
  });
}

Result<std::unique_ptr<Browse>> Responder::browse(const std::string& type) {
  auto t = parse_name(type);
  if (!t || t->size() != 3) return fail("bad service type");
  {
    std::lock_guard g(counts_m_);
    if (browses_count_ >= max_browses) return fail("too many searches");
    ++browses_count_;
  }
  const auto id = next_id_++;
  auto events = std::make_shared<EventChannel>(io_.get_executor(), browse_queue_limit);
  asio::post(io_, [this, id, events, t = *t] {
    const auto key = name_key(t);
    browses_[id] = {key, events};
    browsed_types_[key] = t;
    // A new search asks at once and starts its back-off again.
    queries_[key] = {Clock::now(), first_query_gap};
    replay(id);
    report_resolved();
    ask_missing(true);
  });
  return std::unique_ptr<Browse>(new ResponderBrowse(shared_from_this(), id, events));
}

void Responder::end_browse(std::uint64_t id) {
  {
    std::lock_guard g(counts_m_);
    --browses_count_;
  }
  asio::post(io_, [this, id] {
    auto it = browses_.find(id);
    if (it == browses_.end()) return;
    const auto key = it->second.type_key;
    browses_.erase(it);
    for (const auto& [_, b] : browses_)
      if (b.type_key == key) return;
    queries_.erase(key);
    browsed_types_.erase(key);
  });
}

void Responder::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Bad packets are dropped whole.
      if (auto m = decode(Bytes(buffer_.begin(), buffer_.begin() + long(n)))) handle(*m, from_);
    }
    receive();
  });
}

void Responder::on_tick() {
  const auto now = Clock::now();
  // Interfaces that came up since are joined within two seconds.
  if (++ticks_ % 8 == 0) rejoin();
  for (auto& [id, r] : registrations_) {
    if (r.announcements_left <= 0) continue;
    --r.announcements_left;
    Message m;
    m.flags = response_flags;
    m.answers = records_of(r.service, 1, true);
    send(m);
  }
  expire(now);
  ask_missing(false);
  timer_.expires_after(tick);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) on_tick();
  });
}

void Responder::handle(const Message& m, const udp::endpoint& from) {
  if (m.is_response())
    learn(m, from);
  else
    answer(m, from);
}

std::vector<Record> Responder::records_of(const Service& s, std::uint32_t ttl_scale, bool with_shared) const {
  std::vector<Record> out;
  if (with_shared) {
    Record ptr;
    ptr.name = s.type;
    ptr.type = type::ptr;
    ptr.ttl = service_ttl * ttl_scale;
    ptr.target = s.instance;
    out.push_back(ptr);
  }
  // No cache-flush bit on SRV: another host may announce the same name, and its record
  // must stay in the caches beside this one.
  Record srv;
  srv.name = s.instance;
  srv.type = type::srv;
  srv.ttl = host_ttl * ttl_scale;
  srv.port = s.port;
  srv.target = s.host;
  out.push_back(srv);
  if (with_shared) {
    Record txt;
    txt.name = s.instance;
    txt.type = type::txt;
    txt.ttl = service_ttl * ttl_scale;
    txt.strings = txt_strings(s.txt);
    out.push_back(txt);
  }
  for (const auto& a : s.addresses) {
    Record r;
    r.name = s.host;
    r.type = a.is_v4() ? type::a : type::aaaa;
    r.cache_flush = true;
    r.ttl = host_ttl * ttl_scale;
    r.address = a;
    out.push_back(r);
  }
  return out;
}

bool Responder::another_holds(const Service& s, std::uint64_t except) const {
  for (const auto& [id, r] : registrations_)
    if (id != except && same_name(r.service.instance, s.instance)) return true;
  return false;
}

void Responder::answer(const Message& query, const udp::endpoint& from) {
  std::map<std::uint64_t, std::vector<Record>> replies;
  for (const auto& q : query.questions) {
    for (const auto& [id, r] : registrations_) {
      const auto& s = r.service;
      auto all = records_of(s, 1, true);
      auto& out = replies[id];
      auto take = [&](std::uint16_t t, const DnsName& name) {
        for (const auto& rec : all)
          if (rec.type == t && same_name(rec.name, name) && std::find(out.begin(), out.end(), rec) == out.end())
            out.push_back(rec);
      };
      const bool any = q.type == type::any;
      if ((q.type == type::ptr || any) && same_name(q.name, s.type)) {
        // The whole service, so that one answer resolves it.
        for (const auto& rec : all)
          if (std::find(out.begin(), out.end(), rec) == out.end()) out.push_back(rec);
      }
      if (same_name(q.name, s.instance)) {
        if (q.type == type::srv || any) take(type::srv, s.instance);
        if (q.type == type::txt || any) take(type::txt, s.instance);
        if (q.type == type::srv || q.type == type::any) {
          take(type::a, s.host);
          take(type::aaaa, s.host);
        }
      }
      if (same_name(q.name, s.host)) {
        if (q.type == type::a || any) take(type::a, s.host);
        if (q.type == type::aaaa || any) take(type::aaaa, s.host);
      }
    }
  }
  for (auto& [id, records] : replies) {
    if (records.empty()) continue;
    Message m;
    m.flags = response_flags;
    m.answers = std::move(records);
    send(m);
    // A querier that is not on port 5353 is a one-shot resolver: it hears only a direct answer.
    if (from.port() != mdns_port) {
      m.id = query.id;
      m.questions = query.questions;
      for (auto& rec : m.answers) rec.cache_flush = false, rec.ttl = std::min<std::uint32_t>(rec.ttl, 10);
      send_to(m, from);
    }
  }
}

void Responder::learn(const Message& response, const udp::endpoint& from) {
  const auto source = from_asio(from.address());
  const bool ours = std::find(interfaces_.own.begin(), interfaces_.own.end(), source) != interfaces_.own.end();
  const auto now = Clock::now();
  for (const auto* section : {&response.answers, &response.additionals})
    for (const auto& r : *section) learn_record(r, ours, now);
  report_resolved();
  ask_missing(false);
}

void Responder::learn_record(const Record& r, bool from_this_computer, Clock::time_point now) {
  const auto key = name_key(r.name);
  const auto expires = now + seconds(r.ttl);
  const bool full = cache_.size() >= max_cached_names;
  switch (r.type) {
    case type::ptr: {
      auto& of_type = cache_.instances[key];
      const auto instance = name_key(r.target);
      if (r.ttl == 0) {
        of_type.erase(instance);
        forget(instance, r.target, std::nullopt);
        return;
      }
      if (!of_type.contains(instance) && (full || of_type.size() >= max_cached_names)) return;
      of_type[instance] = {r.target, expires};
      return;
    }
    case type::srv: {
      auto& targets = cache_.srv[key];
      const auto host = name_key(r.target);
      auto it =
          std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return name_key(t.value.host) == host; });
      if (r.ttl == 0) {
        if (it != targets.end()) targets.erase(it);
        if (targets.empty()) cache_.srv.erase(key);
        forget(key, r.name, host);
        return;
      }
      if (it != targets.end()) {
        it->value.port = r.port;
        it->expires = expires;
      } else if (!full && targets.size() < 8) {
        targets.push_back({{r.target, r.port, from_this_computer}, expires});
      }
      return;
    }
    case type::txt:
      if (r.ttl == 0) {
        cache_.txt.erase(key);
      } else if (!full || cache_.txt.contains(key)) {
        cache_.txt[key] = {txt_entries(r.strings), expires};
      }
      return;
    case type::a:
    case type::aaaa: {
      auto& list = cache_.addresses[key];
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.value == r.address; });
      if (r.ttl == 0) {
        if (it != list.end()) list.erase(it);
      } else if (it != list.end()) {
        it->expires = expires;
      } else if (!full && list.size() < 16) {
        list.push_back({r.address, expires});
      }
      if (list.empty()) cache_.addresses.erase(key);
      return;
    }
    default:
      return;
  }
}

std::optional<ResolvedService> Responder::resolved(const std::string& instance_key, const DnsName& instance,
                                                   const SrvTarget& target) const {
  auto txt = cache_.txt.find(instance_key);
  auto addrs = cache_.addresses.find(name_key(target.host));
  if (txt == cache_.txt.end() || addrs == cache_.addresses.end() || addrs->second.empty()) return std::nullopt;
  ResolvedService s;
  s.full_name = name_text(instance);
  s.instance = instance.empty() ? std::string() : instance[0];
  s.host = name_text(target.host);
  s.port = target.port;
  for (const auto& a : addrs->second) s.addresses.push_back(a.value);
  s.txt = txt->second.value;
  s.from_this_computer = target.from_this_computer;
  return s;
}

void Responder::forget(const std::string& instance_key, const DnsName& instance,
                       const std::optional<std::string>& host) {
  bool was = false;
  for (auto it = cache_.reported.begin(); it != cache_.reported.end();) {
    if (it->first == instance_key && (!host || it->second == *host)) {
      was = true;
      it = cache_.reported.erase(it);
    } else {
      ++it;
    }
  }
  if (!was || instance.size() < 3) return;
  BrowseEvent gone;
  gone.kind = BrowseEvent::Kind::removed;
  gone.service.full_name = name_text(instance);
  gone.service.instance = instance[0];
  if (host) gone.service.host = *host;
  report(name_key(DnsName(instance.begin() + 1, instance.end())), gone);
}

void Responder::report_resolved() {
  for (const auto& [type_key, of_type] : cache_.instances) {
    if (!browsed_types_.contains(type_key)) continue;
    for (const auto& [instance_key, instance] : of_type) {
      auto srv = cache_.srv.find(instance_key);
      if (srv == cache_.srv.end()) continue;
      for (const auto& target : srv->second) {
        const std::pair<std::string, std::string> seen{instance_key, name_key(target.value.host)};
        if (cache_.reported.contains(seen)) continue;
        auto s = resolved(instance_key, instance.value, target.value);
        if (!s) continue;
        cache_.reported.insert(seen);
        report(type_key, {BrowseEvent::Kind::resolved, std::move(*s)});
      }
    }
  }
}

void Responder::report(const std::string& type_key, const BrowseEvent& event) {
  for (const auto& [_, b] : browses_)
    if (b.type_key == type_key) b.events->try_send(boost::system::error_code{}, event);
}

void Responder::replay(std::uint64_t browse_id) {
  const auto& b = browses_.at(browse_id);
  auto of_type = cache_.instances.find(b.type_key);
  if (of_type == cache_.instances.end()) return;
  for (const auto& [instance_key, instance] : of_type->second) {
    auto srv = cache_.srv.find(instance_key);
    if (srv == cache_.srv.end()) continue;
    for (const auto& target : srv->second)
      if (cache_.reported.contains({instance_key, name_key(target.value.host)}))
        if (auto s = resolved(instance_key, instance.value, target.value))
          b.events->try_send(boost::system::error_code{}, BrowseEvent{BrowseEvent::Kind::resolved, std::move(*s)});
  }
}

void Responder::ask_missing(bool all_now) {
  const auto now = Clock::now();
  Message q;
  auto ask = [&](const DnsName& name, std::uint16_t t) {
    const auto key = name_key(name) + "/" + std::to_string(t);
    auto it = asked_.find(key);
    if (it != asked_.end() && now - it->second < same_question_gap) return;
    if (asked_.size() >= max_cached_names) asked_.clear();
    asked_[key] = now;
    q.questions.push_back({name, t, false});
  };
  for (auto& [type_key, schedule] : queries_) {
    const auto& type = browsed_types_.at(type_key);
    if (all_now || now >= schedule.next) {
      // The question goes out now; the next waits twice as long, up to a minute.
      asked_.erase(type_key + "/" + std::to_string(type::ptr));
      ask(type, type::ptr);
      if (!all_now) schedule.gap = std::min<Clock::duration>(schedule.gap * 2, longest_query_gap);
      schedule.next = now + schedule.gap;
    }
    auto of_type = cache_.instances.find(type_key);
    if (of_type == cache_.instances.end()) continue;
    for (const auto& [instance_key, instance] : of_type->second) {
      auto srv = cache_.srv.find(instance_key);
      if (srv == cache_.srv.end()) ask(instance.value, type::srv);
      if (!cache_.txt.contains(instance_key)) ask(instance.value, type::txt);
      if (srv == cache_.srv.end()) continue;
      for (const auto& target : srv->second)
        if (!cache_.addresses.contains(name_key(target.value.host))) {
          ask(target.value.host, type::a);
          ask(target.value.host, type::aaaa);
        }
    }
  }
  if (!q.questions.empty()) send(q);
}

void Responder::expire(Clock::time_point now) {
  for (auto& [type_key, of_type] : cache_.instances)
    for (auto it = of_type.begin(); it != of_type.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      const auto instance = it->second.value;
      const auto instance_key = it->first;
      it = of_type.erase(it);
      forget(instance_key, instance, std::nullopt);
    }
  std::erase_if(cache_.instances, [](const auto& e) { return e.second.empty(); });
  for (auto& [k, targets] : cache_.srv) std::erase_if(targets, [&](const auto& t) { return t.expires <= now; });
  std::erase_if(cache_.srv, [](const auto& e) { return e.second.empty(); });
  std::erase_if(cache_.txt, [&](const auto& e) { return e.second.expires <= now; });
  for (auto& [k, list] : cache_.addresses) std::erase_if(list, [&](const auto& a) { return a.expires <= now; });
  std::erase_if(cache_.addresses, [](const auto& e) { return e.second.empty(); });
  std::erase_if(cache_.reported, [&](const auto& r) { return !cache_.srv.contains(r.first); });
}

void Responder::send(const Message& m) {
  auto bytes = encode(m);
  if (!bytes) return;
  const udp::endpoint to(group, mdns_port);
  boost::system::error_code ec;
  for (const auto& a : joined_) {
    socket_.set_option(asio::ip::multicast::outbound_interface(a), ec);
    socket_.send_to(asio::buffer(*bytes), to, 0, ec);
  }
}

void Responder::send_to(const Message& m, const udp::endpoint& to) {
  auto bytes = encode(m);
  if (!bytes) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(*bytes), to, 0, ec);
}

}  // namespace

Result<std::shared_ptr<Mdns>> make_responder() {
  auto r = std::make_shared<Responder>();
  if (auto s = r->open(); !s) return fail(s.error());
  r->start();
  return std::shared_ptr<Mdns>(std::move(r));
}

Result<std::shared_ptr<Mdns>> ResponderSlot::get() {
  std::lock_guard guard(lock_);
  if (!responder_) {
    auto made = make_();
    if (!made) return fail("mdns: " + made.error());
    responder_ = std::move(*made);
  }
  return responder_;
}

std::shared_ptr<Mdns> ResponderSlot::existing() {
  std::lock_guard guard(lock_);
  return responder_;
}

}  // namespace kl::mdns
