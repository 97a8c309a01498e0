// The responder towards a stranger on its link, who writes raw IPv4 datagrams with any
// source address it likes and hears everything that reaches its end of the link.
// Multicast stays inside namespaces the test makes: this program runs again in a network
// namespace of its own (the responder exists only there), and the stranger is a second
// namespace joined to it by a veth pair, through which this one routes 198.51.100.0/24, a
// network off the link, so that an answer to such a source would reach the stranger too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of bytes allocated and not yet freed (its quarantine is not counted).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/mdns/cache.hpp"
#include "platform/mdns/responder.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl::mdns {
namespace {

using namespace kltest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string here = "10.78.0.1", there = "10.78.0.2", far = "198.51.100.7", group = "224.0.0.251";
const std::string live_type = "_klstudio._tcp.local.", render_type = "_klrender._tcp.local.";

struct Heard {
  std::string to;
  std::uint16_t port = 0;
  Message message;
  std::chrono::nanoseconds at{};  // when it arrived, by the kernel's clock (CLOCK_REALTIME)
};

// The stranger's two sockets, made by a thread that joined its namespace (a socket stays
// in the namespace it was made in): one that writes whole IPv4 datagrams, and one that
// hears every IPv4 packet arriving at its end of the link.
class Stranger {
 public:
  explicit Stranger(pid_t holder) {
    std::thread([&] {
      const int ns = ::open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (!joined) return;
      writer_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      ::setsockopt(writer_, SOL_SOCKET, SO_BINDTODEVICE, "vb", 3);
      ear_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      int on = 1, size = 8 << 20;
      ::setsockopt(ear_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
      ::setsockopt(ear_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      ::setsockopt(ear_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = int(::if_nametoindex("vb"));
      if (::bind(ear_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ear_ = (::close(ear_), -1);
    }).join();
  }
  ~Stranger() {
    if (writer_ >= 0) ::close(writer_);
    if (ear_ >= 0) ::close(ear_);
  }
  bool ready() const { return writer_ >= 0 && ear_ >= 0; }

  // One UDP datagram from the source the stranger chose (no UDP checksum, which IPv4 allows).
  void send(const std::string& from, std::uint16_t from_port, const std::string& to, const Bytes& payload) const {
    Bytes p(28 + payload.size());
    p[0] = 0x45;
    p[8] = 255;  // the TTL a link-local sender uses
    p[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, from.c_str(), &p[12]);
    ::inet_pton(AF_INET, to.c_str(), &p[16]);
    const std::size_t udp_length = 8 + payload.size();
    p[20] = std::uint8_t(from_port >> 8), p[21] = std::uint8_t(from_port);
    p[22] = 5353 >> 8, p[23] = 5353 & 0xff;
    p[24] = std::uint8_t(udp_length >> 8), p[25] = std::uint8_t(udp_length);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    ::sendto(writer_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  }
  void send(const std::string& from, std::uint16_t from_port, const std::string& to, const Message& m) const {
    send(from, from_port, to, *encode(m));
  }

  // What the responder (10.78.0.1, port 5353) sent that reached the stranger, until `done`
  // says so or `window` passed.
  std::vector<Heard> hear(milliseconds window, const std::function<bool(const Heard&)>& done = nullptr) const {
    std::vector<Heard> out;
    const auto until = Clock::now() + window;
    std::array<std::uint8_t, 65536> b{};
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      pollfd p{ear_, POLLIN, 0};
      if (::poll(&p, 1, int(std::chrono::duration_cast<milliseconds>(until - now).count()) + 1) <= 0) continue;
      iovec part{b.data(), b.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &part;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const auto n = ::recvmsg(ear_, &msg, 0);
      std::chrono::nanoseconds arrived{};
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
      if (n < 28 || b[9] != IPPROTO_UDP) continue;
      const std::size_t header = (b[0] & 0x0f) * 4u;
      char from[INET_ADDRSTRLEN] = {}, to[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &b[12], from, sizeof from);
      ::inet_ntop(AF_INET, &b[16], to, sizeof to);
      const std::uint16_t from_port = std::uint16_t(b[header] << 8 | b[header + 1]);
      if (from != here || from_port != 5353 || std::size_t(n) < header + 8) continue;
      auto m = decode(Bytes(b.begin() + long(header) + 8, b.begin() + n));
      if (!m) continue;
      out.push_back({to, std::uint16_t(b[header + 2] << 8 | b[header + 3]), std::move(*m), arrived});
      if (done && done(out.back())) break;
    }
    return out;
  }

 private:
  int writer_ = -1, ear_ = -1;
};

Message query(const std::string& type, std::uint16_t id = 0) {
  Message q;
  q.id = id;
  q.questions.push_back({*parse_name(type), type::ptr, false});
  return q;
}

// The PTR of `type` in the answers, if any.
bool answers_type(const Message& m, const std::string& type) {
  if (!m.is_response()) return false;
  for (const auto& r : m.answers)
    if (r.type == type::ptr && name_key(r.name) == type) return true;
  return false;
}

// The facilities' slots, each made as the facilities make theirs, and one service of each
// kind this computer announces.
struct Shell {
  ResponderSlot live, render, scanners;
  std::shared_ptr<Mdns> announcing() {
    auto l = live.get();
    auto r = render.get();
    EXPECT_TRUE(l && r);
    if (!l || !r) return nullptr;
    auto a = (*l)->register_service(*describe_service(live_type, "AB", "klstudio-0a1b2c3d.local.",
                                                      {*net::IpAddress::parse(here)}, 4000, {{"app", "korvelin"}}));
    auto b = (*r)->register_service(
        *describe_service(render_type, "A7", "klrender-0a1b2c3d.local.", {*net::IpAddress::parse(here)}, 4711, {}));
    EXPECT_TRUE(a && b);
    return *l;
  }
};

struct World {
  test::LinkedNamespace other{here + "/24", there + "/24"};
  std::unique_ptr<Stranger> stranger;
  Shell shell;

  bool ready() {
    if (!other.ready() || std::system(("ip route add 198.51.100.0/24 via " + there).c_str()) != 0) return false;
    stranger = std::make_unique<Stranger>(other.pid());
    return stranger->ready();
  }
  // A search through the render nodes' slot.
  std::unique_ptr<Browse> search(const std::string& type) {
    auto mdns = shell.render.get();
    auto b = mdns ? (*mdns)->browse(type) : Result<std::unique_ptr<Browse>>(fail(mdns.error()));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
  }
  // Announces both kinds and waits until both announcements went out, so that what the
  // stranger hears next answers it.
  std::shared_ptr<Mdns> announce() {
    auto mdns = shell.announcing();
    std::this_thread::sleep_for(milliseconds(2500));
    stranger->hear(milliseconds(10));
    return mdns;
  }
};

// The threads of this program with that name, as their folders under /proc/self/task.
std::vector<std::filesystem::path> threads_named(const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) out.push_back(t.path());
  }
  return out;
}

void every_unicast_query_is_answered_by_the_one_responder() {
  World w;
  ASSERT_TRUE(w.ready());
  auto mdns = w.announce();
  ASSERT_TRUE(mdns);
  auto scanners = w.shell.scanners.get();
  ASSERT_TRUE(scanners);
  EXPECT_EQ(*scanners, mdns) << "the scanners' browser is the same responder";
  EXPECT_EQ(threads_named("kl-mdns").size(), 1u);

  // Forty one-shot resolvers, each on a port of its own, ask this computer's address.
  std::map<std::uint16_t, std::string> asked;
  for (std::uint16_t i = 0; i < 40; ++i) {
    const std::uint16_t port = 40000 + i;
    asked[port] = i % 2 ? live_type : render_type;
    w.stranger->send(there, port, here, query(asked[port], port));
  }
  std::map<std::uint16_t, std::string> answered;
  w.stranger->hear(seconds(10), [&](const Heard& h) {
    if (h.to == there && asked.contains(h.port) && answers_type(h.message, asked[h.port]) && h.message.id == h.port)
      answered[h.port] = asked[h.port];
    return answered.size() == asked.size();
  });
  EXPECT_EQ(answered, asked);
}

void another_host_browses_both_kinds() {
  World w;
  ASSERT_TRUE(w.ready());
  const std::string script = "/usr/bin/python3 " + source_path("tests/unit/platform/mdns_peer.py");
  test::TempFolder dir;
  const auto live_log = (dir / "live.txt").string(), render_log = (dir / "render.txt").string();
  Peer live_watch(w.other.there(script + " watch " + there + " " + live_type + " > " + live_log));
  Peer render_watch(w.other.there(script + " watch " + there + " " + render_type + " > " + render_log));
  auto read_all = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(eventually([&] {
    return read_all(live_log).find("watching") != std::string::npos &&
           read_all(render_log).find("watching") != std::string::npos;
  }));
  ASSERT_TRUE(w.shell.announcing());
  EXPECT_TRUE(eventually([&] { return read_all(live_log).find(R"("port": 4000)") != std::string::npos; }))
      << read_all(live_log);
  EXPECT_TRUE(eventually([&] { return read_all(render_log).find(R"("port": 4711)") != std::string::npos; }))
      << read_all(render_log);
}

void only_sources_on_the_link_are_answered_directly() {
  World w;
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(w.announce());
  struct Row {
    const char* what;
    std::string from;
    std::uint16_t port;
    std::string to;
    bool direct, to_group;  // answered to the source, answered to the group
  } rows[] = {
      {"a responder on the link, to the group", there, 5353, group, false, true},
      {"a one-shot resolver on the link, to the group", there, 40000, group, true, false},
      {"a one-shot resolver on the link, to this computer", there, 40001, here, true, false},
      {"a responder on the link, to this computer", there, 5353, here, true, false},
      {"a one-shot resolver off the link, to the group", far, 40002, group, false, false},
      {"a one-shot resolver off the link, to this computer", far, 40003, here, false, false},
      {"a responder off the link, to this computer", far, 5353, here, false, false},
      // What comes to the group came over the link, whatever its source says; the answer
      // stays on the link (a second after the first row's).
      {"a responder off the link, to the group", far, 5353, group, false, true},
  };
  for (const auto& r : rows) {
    w.stranger->send(r.from, r.port, r.to, query(render_type, 7));
    bool direct = false, to_group = false;
    for (const auto& h : w.stranger->hear(milliseconds(1200))) {
      if (!answers_type(h.message, render_type)) continue;
      direct = direct || (h.to == r.from && h.port == r.port);
      to_group = to_group || (h.to == group && h.port == 5353);
    }
    EXPECT_EQ(direct, r.direct) << r.what;
    EXPECT_EQ(to_group, r.to_group) << r.what;
  }
}

void a_record_goes_to_the_group_at_most_once_a_second() {
  World w;
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(w.announce());
  // 100 questions a second for 3.5 s, each of which would be answered on its own.
  std::vector<Heard> heard;
  const auto start = std::chrono::system_clock::now();
  for (int i = 0; i < 350; ++i) {
    w.stranger->send(there, 5353, group, query(render_type));
    for (auto& h : w.stranger->hear(milliseconds(10))) heard.push_back(std::move(h));
  }
  for (auto& h : w.stranger->hear(milliseconds(500))) heard.push_back(std::move(h));
  // The flood's length as this machine managed it (3.5 s and more under load).
  const auto length = std::chrono::system_clock::now() - start;
  std::map<std::string, std::vector<std::chrono::nanoseconds>> sent;  // record → when it arrived
  for (const auto& h : heard) {
    if (!h.message.is_response() || h.to != group) continue;
    for (const auto& r : h.message.answers)
      sent[name_key(r.name) + " " + std::to_string(r.type) + " " + r.address.text()].push_back(h.at);
  }
  EXPECT_EQ(sent.size(), 4u) << "PTR, SRV, TXT and A of the node were answered";
  for (const auto& [record, times] : sent) {
    EXPECT_LE(times.size(), std::size_t(1 + length / seconds(1))) << record << ": at most once a second";
    std::chrono::nanoseconds shortest = seconds(1);
    for (std::size_t i = 1; i < times.size(); ++i) shortest = std::min(shortest, times[i] - times[i - 1]);
    // Arrival times at the stranger's end of the link; the responder's timer may fire a
    // little early against the kernel's clock.
    EXPECT_GE(shortest, milliseconds(990)) << record;
  }
}

Message service_answer(const std::string& instance, const std::string& host) {
  Message m;
  m.flags = response_flags;
  Record ptr, srv, txt, a;
  ptr.name = *parse_name(render_type), ptr.type = type::ptr, ptr.ttl = 4500, ptr.target = *parse_name(instance);
  srv.name = ptr.target, srv.type = type::srv, srv.ttl = 120, srv.port = 5000, srv.target = *parse_name(host);
  txt.name = ptr.target, txt.type = type::txt, txt.ttl = 4500, txt.strings = {"app=x"};
  a.name = srv.target, a.type = type::a, a.ttl = 120, a.address = *net::IpAddress::parse(there);
  m.answers = {ptr, srv, txt, a};
  return m;
}

void answers_are_learnt_only_from_the_link() {
  World w;
  ASSERT_TRUE(w.ready());
  auto search = w.search(render_type);
  ASSERT_TRUE(search);
  struct Row {
    const char* instance;
    std::string from;
    std::uint16_t port;
    std::string to;
    bool learnt;
  } rows[] = {
      {"G1", there, 5353, group, true},    // a responder on the link, to the group
      {"D1", there, 5353, here, true},     // a responder on the link, to this computer
      {"G2", far, 5353, group, true},      // to the group: over the link, whatever the source
      {"D2", far, 5353, here, false},      // off the link, to this computer
      {"P1", there, 40000, group, false},  // not from port 5353: no responder's answer
      {"P2", there, 40001, here, false},
  };
  std::set<std::string> expected;
  for (const auto& r : rows) {
    const std::string instance = std::string(r.instance) + "." + render_type;
    w.stranger->send(r.from, r.port, r.to, service_answer(instance, std::string(r.instance) + ".local."));
    if (r.learnt) expected.insert(instance);
  }
  std::set<std::string> found;
  const auto until = Clock::now() + seconds(3);
  while (auto e = search->wait_next(until))
    if (e->kind == BrowseEvent::Kind::resolved) found.insert(e->service.full_name);
  EXPECT_EQ(found, expected);
}

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The CPU time the responder's thread has had, in nanoseconds.
std::uint64_t responder_cpu() {
  std::uint64_t ns = 0;
  for (const auto& t : threads_named("kl-mdns")) std::ifstream(t / "schedstat") >> ns;
  return ns;
}

void a_ptr_flood_leaves_memory_and_cost_per_packet_flat() {
  World w;
  ASSERT_TRUE(w.ready());
  // A search of the flooded type, so that every new name is one the responder would ask about.
  auto search = w.search(render_type);
  ASSERT_TRUE(search);
  auto mdns = w.shell.render.get();
  // 50 PTR records of new instances, numbered from `first`.
  auto flood_packet = [](int first) {
    Message m;
    m.flags = response_flags;
    for (int i = first; i < first + 50; ++i) {
      Record r;
      r.name = *parse_name(render_type);
      r.type = type::ptr;
      r.ttl = 0xffffffff;
      r.target = *parse_name("f" + std::to_string(i) + "." + render_type);
      m.answers.push_back(r);
    }
    return *encode(m);
  };
  // The responder reads its socket in order: once it answered a question sent after the
  // packets, it has handled them. The packets go in bursts its socket buffer holds.
  std::uint16_t marker = 50000;
  auto settled = [&] {
    const std::uint16_t port = marker++;
    w.stranger->send(there, port, here, query(render_type, port));
    return !w.stranger->hear(seconds(20), [&](const Heard& h) { return h.to == there && h.port == port; }).empty();
  };
  // The responder's CPU time per packet over `count` packets.
  auto cost = [&](int count, const std::function<Bytes(int)>& packet) {
    const auto before = responder_cpu();
    for (int i = 0; i < count; ++i) {
      w.stranger->send(there, 5353, group, packet(i));
      if (i % 32 == 31) {
        EXPECT_TRUE(settled());
      }
    }
    EXPECT_TRUE(settled());
    return double(responder_cpu() - before) / count;
  };
  // The least of a few rounds' costs: time taken from the responder by the machine's other
  // work inflates a round, never shrinks it, while a cost that grows with the cache shows in
  // every round. Packet numbers go on from round to round.
  auto least_cost = [&](int rounds, int count, const std::function<Bytes(int)>& packet) {
    double least = std::numeric_limits<double>::max();
    for (int r = 0; r < rounds; ++r) least = std::min(least, cost(count, [&](int i) { return packet(r * count + i); }));
    return least;
  };
  // A registration of ours, so that the markers are answered.
  ASSERT_TRUE((*mdns)->register_service(
      *describe_service(render_type, "A7", "klrender-0a1b2c3d.local.", {*net::IpAddress::parse(here)}, 4711, {})));
  ASSERT_TRUE(settled());

  const auto same = flood_packet(0);
  const double nearly_empty = least_cost(3, 200, [&](int) { return same; });
  cost(int(max_cached_records) / 50 + 10, [&](int i) { return flood_packet(100 + 50 * i); });  // fills the cache
  const double full = least_cost(3, 200, [&](int) { return same; });
  const auto heap_full = heap_in_use();
  const int names = 100'000;
  const double flooded = least_cost(4, names / 50 / 4, [&](int i) { return flood_packet(100'000 + 50 * i); });
  const auto heap_after = heap_in_use();

  std::cout << "responder CPU per packet of 50 PTR records: " << nearly_empty / 1000 << " us with 50 names cached, "
            << full / 1000 << " us with the cache full, " << flooded / 1000 << " us for new names; heap "
            << heap_full / 1024 << " KiB full, " << heap_after / 1024 << " KiB after " << names << " more names\n";
  // Bounds of this test: the same packet costs at most twice as much with the cache full as
  // with it nearly empty, a flood of new names at most three times as much, and 100,000 new
  // names after the cache filled leave the heap within 1 MiB of where it was.
  EXPECT_LE(full, 2 * nearly_empty);
  EXPECT_LE(flooded, 3 * nearly_empty);
  EXPECT_LT(std::int64_t(heap_after) - std::int64_t(heap_full), 1 << 20);
}

const bool namespace_child = test::namespace_child(
    "KL_MDNS_STRANGER_NETNS", "ip link set lo up", "MdnsStranger",
    {{"EveryUnicastQueryIsAnsweredByTheOneResponder", every_unicast_query_is_answered_by_the_one_responder},
     {"AnotherHostBrowsesBothKinds", another_host_browses_both_kinds},
     {"OnlySourcesOnTheLinkAreAnsweredDirectly", only_sources_on_the_link_are_answered_directly},
     {"ARecordGoesToTheGroupAtMostOnceASecond", a_record_goes_to_the_group_at_most_once_a_second},
     {"AnswersAreLearntOnlyFromTheLink", answers_are_learnt_only_from_the_link},
     {"APtrFloodLeavesMemoryAndCostPerPacketFlat", a_ptr_flood_leaves_memory_and_cost_per_packet_flat}});

TEST(MdnsResponder, TowardsAStrangerOnItsLink) {
  test::expect_passed_in_own_namespaces("KL_MDNS_STRANGER_NETNS", "MdnsStranger", "[  PASSED  ] 6 tests.");
}

}  // namespace
}  // namespace kl::mdns
