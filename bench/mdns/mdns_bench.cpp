// The responder's CPU time per packet of 50 PTR records, with its cache nearly empty and full.
// It runs in a network namespace of its own on the loopback device (multicast on), where this
// program sends the packets to the group from port 5353; see README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns/cache.hpp"
#include "platform/mdns/responder.hpp"

namespace {

using namespace kl;
using namespace kl::mdns;

const std::string type_name = "_klrender._tcp.local.";

// The CPU time the responder's thread has had, in nanoseconds.
std::uint64_t responder_cpu() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kl-mdns") continue;
    std::ifstream stat(t.path() / "schedstat");
    std::uint64_t ns = 0;
    stat >> ns;
    return ns;
  }
  return 0;
}

int udp_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  in_addr lo{htonl(INADDR_LOOPBACK)};
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr = lo;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::perror("bind");
  return fd;
}

void to_group(int fd, const Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

Bytes packet(int first) {
  Message m;
  m.flags = response_flags;
  for (int i = first; i < first + 50; ++i) {
    Record r;
    r.name = *parse_name(type_name);
    r.type = type::ptr;
    r.ttl = 4500;
    r.target = *parse_name("f" + std::to_string(i) + "." + type_name);
    m.answers.push_back(r);
  }
  return *encode(m);
}

struct Bench {
  int sender = udp_socket(5353);  // responses come from port 5353
  int marker = udp_socket(0);     // a one-shot resolver: answered directly
  Bytes question;

  Bench() {
    Message q;
    q.questions.push_back({*parse_name(type_name), type::ptr, false});
    question = *encode(q);
  }

  // The responder reads its socket in order: once it answered a question sent after the
  // packets, it has handled them.
  bool settled() const {
    to_group(marker, question);
    pollfd p{marker, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    std::array<std::uint8_t, 9000> b{};
    return ::recv(marker, b.data(), b.size(), 0) > 0;
  }

  // CPU time per packet in microseconds, over `count` packets sent in bursts of 32.
  double cost(int count, const std::function<Bytes(int)>& make) const {
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) packets.push_back(make(i));
    const auto before = responder_cpu();
    for (int i = 0; i < count; ++i) {
      to_group(sender, packets[std::size_t(i)]);
      if (i % 32 == 31 && !settled()) std::fprintf(stderr, "no answer to a marker\n");
    }
    if (!settled()) std::fprintf(stderr, "no answer to a marker\n");
    return double(responder_cpu() - before) / count / 1000;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int rounds, int packets) {
  if (std::system("ip link set lo up && ip link set lo multicast on") != 0) return 1;
  Bench b;
  std::vector<double> empty, full, flood;
  int next = 1'000'000;
  for (int r = 0; r < rounds; ++r) {
    // A new responder each round: the full cache of the round before would stay for its TTL.
    auto mdns = process_responder();
    if (!mdns) return std::fprintf(stderr, "%s\n", mdns.error().c_str()), 1;
    auto search = (*mdns)->browse(type_name);
    auto registered = (*mdns)->register_service(*describe_service(type_name, "A7", "klrender-0a1b2c3d.local.",
                                                                  {*net::IpAddress::parse("127.0.0.1")}, 4711, {}));
    if (!registered) return std::fprintf(stderr, "%s\n", registered.error().c_str()), 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!search || !b.settled()) return std::fprintf(stderr, "the responder does not answer\n"), 1;
    // Nearly empty: only the same 50 names (and this program's own service) are cached.
    const auto same = packet(0);
    empty.push_back(b.cost(packets, [&](int) { return same; }));
    b.cost(int(max_cached_records) / 50 + 10, [&](int) { return packet(next += 50); });
    full.push_back(b.cost(packets, [&](int) { return same; }));
    flood.push_back(b.cost(packets, [&](int) { return packet(next += 50); }));
    std::printf("round %d: nearly empty %.1f us, full %.1f us, new names into a full cache %.1f us\n", r + 1,
                empty.back(), full.back(), flood.back());
  }
  std::printf(
      "median of %d rounds of %d packets: nearly empty %.1f us, full %.1f us (%.2fx), new names %.1f us "
      "(%.2fx)\n",
      rounds, packets, median(empty), median(full), median(full) / median(empty), median(flood),
      median(flood) / median(empty));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int packets = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (std::getenv("KL_BENCH_MDNS_NETNS")) return run(rounds, packets);
  // Multicast only inside a namespace of this program's own.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command =
      "KL_BENCH_MDNS_NETNS=1 unshare --net -- " + self + " " + std::to_string(rounds) + " " + std::to_string(packets);
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
