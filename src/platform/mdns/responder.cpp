#include "platform/mdns/responder.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/mdns/cache.hpp"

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
// A record goes out by multicast at most once a second on each interface, however often it
// is asked for; answers by unicast are not counted.
constexpr auto multicast_gap = seconds(1);
constexpr auto announcement_gap = seconds(1);
// A question for a missing record is asked this often, a second apart, then given up.
constexpr int question_tries = 3;
constexpr std::size_t max_pending_questions = 64;
constexpr std::size_t questions_per_message = 32;
// Datagrams read in one go before the timers get their turn.
constexpr int burst = 64;
// The longest TTL in an answer to a one-shot resolver, which has no goodbyes to hear.
constexpr std::uint32_t legacy_ttl = 10;

net::IpAddress from_asio(const asio::ip::address& a) {
  if (a.is_v4()) return net::IpAddress::v4(a.to_v4().to_bytes());
  return net::IpAddress::v6(a.to_v6().to_bytes());
}

std::vector<std::string> txt_strings(const std::vector<TxtEntry>& txt) {
  std::vector<std::string> out;
  for (const auto& e : txt) out.push_back(e.value ? e.key + "=" + *e.value : e.key);
  return out;
}

// One IPv4 address of an interface with its subnet, for telling on-link sources apart.
struct Link {
  unsigned index = 0;
  std::uint32_t address = 0, mask = 0;  // host order
};

// The interfaces that are up and take multicast (one IPv4 address each, to join the group
// on), the IPv4 subnets of every interface, and every address of this computer (both
// families) for telling its own answers apart.
struct Interfaces {
  std::map<unsigned, asio::ip::address_v4> multicast;
  std::vector<Link> links;
  std::vector<net::IpAddress> own;
};

std::uint32_t v4_of(const sockaddr* sa) { return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr); }

Interfaces read_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    auto a = net::SocketAddress::from_sockaddr(i->ifa_addr);
    if (!a) continue;
    out.own.push_back(a->ip);
    if (i->ifa_addr->sa_family != AF_INET) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    out.links.push_back({index, v4_of(i->ifa_addr), i->ifa_netmask ? v4_of(i->ifa_netmask) : 0xffffffffu});
    // Loopback has no multicast flag unless someone turned it on for a machine of its own.
    // One address per interface: the group is joined once on each.
    if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST))
      out.multicast.emplace(index, asio::ip::address_v4(*a->ip.as_v4()));
  }
  ::freeifaddrs(list);
  return out;
}

// A datagram as it came: from whom, to the group or to one of this computer's addresses,
// and on which interface.
struct Arrival {
  udp::endpoint from;
  bool to_group = false;
  unsigned interface = 0;
};

struct Registration {
  Service service;
  int announcements_left = 0;
  Clock::time_point next_announcement;
};

struct BrowseEntry {
  std::string type_key;
  std::shared_ptr<EventChannel> events;
};

struct QuerySchedule {
  Clock::time_point next;
  Clock::duration gap{};
};

// A question for a record that a searched service still lacks.
struct PendingQuestion {
  Question question;
  Clock::time_point next;
  int asked = 0;
  std::uint64_t order = 0;
};

// What tells one record from another when counting how often it went out.
std::string record_key(const Record& r) {
  std::string k = name_key(r.name) + '\0' + std::to_string(r.type) + '\0' + name_key(r.target) + '\0' +
                  std::to_string(r.port) + '\0' + r.address.text();
  for (const auto& s : r.strings) k += '\0' + s;
  return k;
}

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
  bool read_one();
  void on_tick();
  void rejoin();
  bool on_link(const Arrival& a) const;
  void handle(const Message& m, const Arrival& a);
  void answer(const Message& query, const Arrival& a);
  void learn(const Message& response, const Arrival& a);
  void tell(std::vector<CacheNews>& news);
  void report(const std::string& type_key, const BrowseEvent& event);
  void want(const std::vector<Question>& missing, Clock::time_point now);
  void ask(bool all_types_now);
  std::vector<Record> records_of(const Service& s, std::uint32_t ttl_scale, bool with_shared) const;
  bool another_holds(const Service& s, std::uint64_t except) const;
  void announce(const Service& s);
  void send(const Message& m);
  void send_on(unsigned interface, const Message& m);
  void send_to(const Message& m, const udp::endpoint& to);

  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  std::thread thread_;
  std::array<std::uint8_t, 9000> buffer_{};

  std::mutex counts_m_;  // the bounds, checked on the caller's thread
  std::size_t registrations_count_ = 0, browses_count_ = 0;
  std::atomic<std::uint64_t> next_id_{1};

  std::uint64_t ticks_ = 0;
  Interfaces interfaces_;
  std::map<unsigned, asio::ip::address_v4> joined_;  // by interface index
  std::map<std::uint64_t, Registration> registrations_;
  std::map<std::uint64_t, BrowseEntry> browses_;
  std::map<std::string, QuerySchedule> queries_;  // by type key, while a search runs
  std::map<std::string, DnsName> browsed_types_;
  // When each of this computer's records last went out by multicast, by interface. Only its
  // own records are keys, and entries older than the gap are dropped on every tick.
  std::map<std::pair<unsigned, std::string>, Clock::time_point> multicast_at_;
  std::map<std::string, PendingQuestion> pending_;  // by question key
  std::uint64_t pending_order_ = 0;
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
  // Beside a system responder on the same port. This program has one responder, so a
  // datagram sent to this computer's address reaches it, whatever the system hands to whom.
  socket_.set_option(udp::socket::reuse_address(true), ec);
  int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Where each datagram was sent (the group or this computer) and on which interface it came.
  if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return fail(std::string("cannot read the interface of a datagram: ") + std::strerror(errno));
  socket_.bind(udp::endpoint(asio::ip::address_v4::any(), mdns_port), ec);
  if (ec) return fail("cannot bind port 5353: " + ec.message());
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  socket_.set_option(asio::ip::multicast::hops(255), ec);
  // Answers by unicast carry TTL 255 too, as queriers of the older drafts want.
  int ttl = 255;
  ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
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
  for (const auto& [index, a] : interfaces_.multicast) {
    if (joined_.contains(index)) continue;
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(group, a), ec);
    if (!ec || ec == boost::system::errc::address_in_use) joined_.emplace(index, a);
  }
  // An interface that went away is forgotten; the kernel dropped its membership with it.
  std::erase_if(joined_, [&](const auto& j) { return !interfaces_.multicast.contains(j.first); });
}

void Responder::announce(const Service& s) {
  Message m;
  m.flags = response_flags;
  m.answers = records_of(s, 1, true);
  send(m);
  const auto now = Clock::now();
  for (const auto& [index, _] : joined_)
    for (const auto& r : m.answers) multicast_at_[{index, record_key(r)}] = now;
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
    r.next_announcement = Clock::now() + announcement_gap;
    announce(service);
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
    const auto now = Clock::now();
    queries_[key] = {now, first_query_gap};
    std::vector<ResolvedService> known;
    std::vector<Question> missing;
    cache_.resolved_of(key, known, missing);
    for (auto& s : known) events->try_send(boost::system::error_code{}, BrowseEvent{BrowseEvent::Kind::resolved, s});
    want(missing, now);
    ask(true);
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
  socket_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    for (int i = 0; i < burst && read_one(); ++i) {
    }
    receive();
  });
}

bool Responder::read_one() {
  sockaddr_in from{};
  iovec part{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const auto n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR;
  Arrival a;
  a.from = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  bool known = false;
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    a.interface = unsigned(info.ipi_ifindex);
    a.to_group = ntohl(info.ipi_addr.s_addr) == group.to_uint();
    known = true;
  }
  // Bad packets, cut ones and those whose way in is unknown are dropped whole.
  if (!known || (msg.msg_flags & MSG_TRUNC)) return true;
  if (auto m = decode(Bytes(buffer_.begin(), buffer_.begin() + n))) handle(*m, a);
  return true;
}

void Responder::on_tick() {
  const auto now = Clock::now();
  // Interfaces that came up since are joined within two seconds.
  if (++ticks_ % 8 == 0) rejoin();
  for (auto& [id, r] : registrations_) {
    if (r.announcements_left <= 0 || now < r.next_announcement) continue;
    --r.announcements_left;
    r.next_announcement = now + announcement_gap;
    announce(r.service);
  }
  std::erase_if(multicast_at_, [&](const auto& e) { return now - e.second >= multicast_gap; });
  std::vector<CacheNews> news;
  cache_.expire(now, news);
  tell(news);
  ask(false);
  timer_.expires_after(tick);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) on_tick();
  });
}

bool Responder::on_link(const Arrival& a) const {
  if (!a.from.address().is_v4()) return false;
  const auto source = a.from.address().to_v4().to_uint();
  return std::any_of(interfaces_.links.begin(), interfaces_.links.end(), [&](const Link& l) {
    return l.index == a.interface && (l.address & l.mask) == (source & l.mask);
  });
}

void Responder::handle(const Message& m, const Arrival& a) {
  if (m.is_response())
    learn(m, a);
  else
    answer(m, a);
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

void Responder::answer(const Message& query, const Arrival& a) {
  // A querier that is not on port 5353 is a one-shot resolver, and one that wrote to this
  // computer's address asked this computer alone: both hear a direct answer, and only when
  // they are on a link of the interface it came in on, so that nobody elsewhere can have
  // answers sent to an address of their choice. A question to the group came over the link
  // whatever its source says, and is answered to the group.
  const bool direct = a.from.port() != mdns_port || !a.to_group;
  if (direct && !on_link(a)) return;
  if (!direct && !joined_.contains(a.interface)) return;
  // The questions' names as keys, made once: a packet may carry a great many questions.
  std::vector<std::string> asked;
  for (const auto& q : query.questions) asked.push_back(name_key(q.name));
  std::map<std::uint64_t, std::vector<Record>> replies;
  for (const auto& [id, r] : registrations_) {
    const auto& s = r.service;
    const auto type_key = name_key(s.type), instance_key = name_key(s.instance), host_key = name_key(s.host);
    auto all = records_of(s, 1, true);
    std::vector<bool> chosen(all.size());
    auto take = [&](std::uint16_t t) {
      for (std::size_t k = 0; k < all.size(); ++k) chosen[k] = chosen[k] || all[k].type == t;
    };
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto t = query.questions[i].type;
      const bool any = t == type::any;
      // The whole service, so that one answer resolves it.
      if ((t == type::ptr || any) && asked[i] == type_key) chosen.assign(all.size(), true);
      if (asked[i] == instance_key) {
        if (t == type::srv || any) take(type::srv);
        if (t == type::txt || any) take(type::txt);
        if (t == type::srv || any) take(type::a), take(type::aaaa);
      }
      if (asked[i] == host_key) {
        if (t == type::a || any) take(type::a);
        if (t == type::aaaa || any) take(type::aaaa);
      }
    }
    for (std::size_t k = 0; k < all.size(); ++k)
      if (chosen[k]) replies[id].push_back(std::move(all[k]));
  }
  const auto now = Clock::now();
  for (auto& [id, records] : replies) {
    if (records.empty()) continue;
    Message m;
    m.flags = response_flags;
    if (direct) {
      m.id = query.id;
      m.answers = std::move(records);
      if (a.from.port() != mdns_port) {
        // A one-shot resolver reads a plain DNS answer: its question, no cache-flush bits, short TTLs.
        m.questions = query.questions;
        for (auto& rec : m.answers) rec.cache_flush = false, rec.ttl = std::min(rec.ttl, legacy_ttl);
      }
      send_to(m, a.from);
      continue;
    }
    for (auto& rec : records) {
      auto [at, fresh] = multicast_at_.try_emplace({a.interface, record_key(rec)}, now);
      if (!fresh && now - at->second < multicast_gap) continue;
      at->second = now;
      m.answers.push_back(std::move(rec));
    }
    if (!m.answers.empty()) send_on(a.interface, m);
  }
}

void Responder::learn(const Message& response, const Arrival& a) {
  // An answer counts when it comes from port 5353, to the group (so over the link) or
  // directly from a source on the link it came in on.
  if (a.from.port() != mdns_port || (!a.to_group && !on_link(a))) return;
  const auto source = from_asio(a.from.address());
  const bool ours = std::find(interfaces_.own.begin(), interfaces_.own.end(), source) != interfaces_.own.end();
  const auto now = Clock::now();
  std::vector<CacheNews> news;
  for (const auto* section : {&response.answers, &response.additionals})
    for (const auto& r : *section) cache_.learn(r, ours, now, news);
  std::vector<Question> missing;
  cache_.settle([this](const std::string& type_key) { return browsed_types_.contains(type_key); }, news, missing);
  tell(news);
  want(missing, now);
}

void Responder::tell(std::vector<CacheNews>& news) {
  for (const auto& n : news) report(n.type_key, n.event);
  news.clear();
}

void Responder::report(const std::string& type_key, const BrowseEvent& event) {
  for (const auto& [_, b] : browses_)
    if (b.type_key == type_key) b.events->try_send(boost::system::error_code{}, event);
}

void Responder::want(const std::vector<Question>& missing, Clock::time_point now) {
  for (const auto& q : missing) {
    auto key = name_key(q.name) + "/" + std::to_string(q.type);
    if (pending_.contains(key)) continue;
    if (pending_.size() >= max_pending_questions) {
      // The oldest question gives way: the newest names are those still being announced.
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& x, const auto& y) { return x.second.order < y.second.order; });
      pending_.erase(oldest);
    }
    pending_.emplace(std::move(key), PendingQuestion{q, now, 0, ++pending_order_});
  }
}

void Responder::ask(bool all_types_now) {
  const auto now = Clock::now();
  Message q;
  for (auto& [type_key, schedule] : queries_) {
    if (!all_types_now && now < schedule.next) continue;
    // The question goes out now; the next waits twice as long, up to a minute.
    q.questions.push_back({browsed_types_.at(type_key), type::ptr, false});
    if (!all_types_now) schedule.gap = std::min<Clock::duration>(schedule.gap * 2, longest_query_gap);
    schedule.next = now + schedule.gap;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& p = it->second;
    if (cache_.holds(p.question) || p.asked >= question_tries) {
      it = pending_.erase(it);
      continue;
    }
    if (now >= p.next && q.questions.size() < questions_per_message) {
      q.questions.push_back(p.question);
      ++p.asked;
      p.next = now + seconds(1);
    }
    ++it;
  }
  if (!q.questions.empty()) send(q);
}

void Responder::send(const Message& m) {
  for (const auto& [index, _] : joined_) send_on(index, m);
}

void Responder::send_on(unsigned interface, const Message& m) {
  auto j = joined_.find(interface);
  if (j == joined_.end()) return;
  auto bytes = encode(m);
  if (!bytes) return;
  boost::system::error_code ec;
  socket_.set_option(asio::ip::multicast::outbound_interface(j->second), ec);
  socket_.send_to(asio::buffer(*bytes), udp::endpoint(group, mdns_port), 0, ec);
}

void Responder::send_to(const Message& m, const udp::endpoint& to) {
  auto bytes = encode(m);
  if (!bytes) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(*bytes), to, 0, ec);
}

}  // namespace

Result<std::shared_ptr<Mdns>> process_responder() {
  static std::mutex lock;
  static std::weak_ptr<Responder> current;
  std::lock_guard guard(lock);
  if (auto r = current.lock()) return std::shared_ptr<Mdns>(std::move(r));
  auto r = std::make_shared<Responder>();
  if (auto s = r->open(); !s) return fail(s.error());
  r->start();
  current = r;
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
