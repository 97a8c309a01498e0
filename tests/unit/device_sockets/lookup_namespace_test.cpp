// Opening device sockets by names whose DNS server is slow or silent: this program runs
// again in network and mount namespaces of its own, where a stand-in on 127.0.0.53 is the
// only DNS server, and the system's own settings would wait for it minutes long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include "device_sockets/commands.hpp"
#include "device_sockets/open.hpp"
#include "device_sockets/state.hpp"
#include "files/commands.hpp"
#include "files/grants.hpp"
#include "platform/commands.hpp"
#include "support/fake_platform.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;
using Clock = std::chrono::steady_clock;

constexpr const char* env_name = "KL_DEVICE_DNS_NETNS";
constexpr const char* cannot_resolve = ": Temporary failure in name resolution";

// The device sockets' commands and the file commands on the shell's own pools.
struct SharedPoolsWorld {
  test::TempFolder dir;
  FakeApp app;
  Runtime runtime{RuntimeLimits{}};
  DeviceSocketTable sockets;
  DeviceSocketCommands device_context{app, runtime, sockets};
  std::shared_ptr<Grants> grants = Grants::load((dir / "grants.json").string());
  FileCommands file_context{app, runtime, *grants};
  CommandTable table{runtime};

  SharedPoolsWorld() {
    table.add(device_socket_commands(device_context));
    table.add(file_commands(file_context));
  }
  ~SharedPoolsWorld() { runtime.stop(); }

  RecordedReply dispatch(const std::string& name, Json args) {
    auto [answer, reply] = recorded_answer();
    EXPECT_TRUE(table.dispatch({name, "main", std::move(args), {}, answer}));
    return reply;
  }
  RecordedReply open(const std::string& host) {
    return dispatch("kl_live_net_open", {{"protocol", "modbus"}, {"host", host}, {"port", nullptr}});
  }
};

// The stand-in DNS server, and the names it was asked for.
struct DnsStandIn {
  test::TempFolder dir;
  std::string log = (dir / "dns.txt").string();
  Peer server{"/usr/bin/python3 " + source_path("tests/unit/device_sockets/dns_standin.py") + " 127.0.0.53 > " + log};

  bool ready() {
    return eventually([&] { return test::read_text(log).rfind("ready\n", 0) == 0; }, std::chrono::seconds(20));
  }
  std::set<std::string> names_asked() {
    std::istringstream lines(test::read_text(log));
    std::set<std::string> names;
    for (std::string type, name; lines >> type;)
      if (type != "ready" && lines >> name) names.insert(name);
    return names;
  }
};

// Forty opens whose names are never answered: the share's sixteen wait in the lookup, the
// others hear busy at once, and a file read meanwhile answers before any lookup ends.
void lookups_wait_in_the_share_while_file_commands_answer() {
  DnsStandIn dns;
  ASSERT_TRUE(dns.ready()) << test::read_text(dns.log);
  SharedPoolsWorld w;
  const auto drawing = (w.dir / "drawing.txt").string();
  test::write_text(drawing, "lines");
  grant_file(*w.grants, drawing);

  // As many opens as the pool has threads: on the file commands' threads they held them all.
  const std::size_t opens = w.runtime.limits().blocking_threads + w.runtime.limits().outside_threads;
  const auto started = Clock::now();
  std::vector<RecordedReply> waits;
  for (std::size_t i = 0; i < opens; ++i) waits.push_back(w.open("silent-" + std::to_string(i) + ".plant.test"));
  const std::size_t share = device_socket_share.threads;
  std::size_t busy = 0;
  for (const auto& wait : waits)
    if (wait.wait_for(0) && wait.text() == busy_error) ++busy;
  EXPECT_EQ(busy, opens - share) << "the opens past the device sockets' share";

  auto read = w.dispatch("kl_read_file", {{"path", drawing}});
  ASSERT_TRUE(read.wait_for(20000)) << "the file read waited behind the lookups";
  std::size_t ended = 0;
  for (const auto& wait : waits) ended += wait.wait_for(0) && wait.text() != busy_error;
  EXPECT_EQ(ended, 0u) << "the file read answered only once lookups had ended";
  EXPECT_EQ(to_string(read.bytes()), "lines") << read.text();

  // Each lookup ends at its own bound, the system's settings notwithstanding.
  for (std::size_t i = 0; i < opens; ++i) {
    ASSERT_TRUE(waits[i].wait_for(30000)) << i;
    if (waits[i].text() == busy_error) continue;
    EXPECT_EQ(waits[i].text(), "cannot find silent-" + std::to_string(i) + ".plant.test" + cannot_resolve);
  }
  const auto took = Clock::now() - started;
  EXPECT_LT(took, device_lookup_try + std::chrono::milliseconds(2500)) << "a single silent server's bound";
  EXPECT_EQ(dns.names_asked().size(), share) << "no open past the share asked for its name";
}

// A name answered just within the bound is found and connected; one answered just past it
// is not, though the system's own settings would still wait for it.
void the_lookup_ends_at_its_bound() {
  DnsStandIn dns;
  ASSERT_TRUE(dns.ready()) << test::read_text(dns.log);
  auto device = net::Socket::listen_tcp({net::IpAddress::v4({127, 0, 0, 1}), 502}, 4);
  ASSERT_TRUE(device) << device.error();
  SharedPoolsWorld w;
  const auto within = std::to_string((device_lookup_try - std::chrono::seconds(1)).count() * 1000);
  const auto past = std::to_string((device_lookup_try + std::chrono::seconds(1)).count() * 1000);
  auto found = w.open("late" + within + "-a.plant.test");
  auto lost = w.open("late" + past + "-b.plant.test");
  ASSERT_TRUE(found.wait_for(30000));
  ASSERT_TRUE(lost.wait_for(30000));
  EXPECT_EQ(found.text(), "1") << "answered within the bound";
  EXPECT_EQ(lost.text(), "cannot find late" + past + "-b.plant.test" + cannot_resolve);
}

const bool in_child = [] {
  const char* dir = std::getenv(env_name);
  if (!dir) return false;
  const std::string at(dir);
  test::write_text(at + "/resolv.conf", "nameserver 127.0.0.53\noptions timeout:10 attempts:2\n");
  test::write_text(at + "/nsswitch.conf", "hosts: files dns\n");
  test::write_text(at + "/hosts", "127.0.0.1 localhost\n");
  const std::string setup = "ip link set lo up && mount --bind " + at +
                            "/resolv.conf /etc/resolv.conf && mount --bind " + at +
                            "/nsswitch.conf /etc/nsswitch.conf && mount --bind " + at + "/hosts /etc/hosts";
  return test::namespace_child(
      env_name, setup, "DeviceLookupNamespace",
      {{"LookupsWaitInTheShareWhileFileCommandsAnswer", lookups_wait_in_the_share_while_file_commands_answer},
       {"TheLookupEndsAtItsBound", the_lookup_ends_at_its_bound}});
}();

TEST(DeviceSockets, NameLookupsInANamespaceWithASlowDnsServer) {
  test::expect_passed_in_own_namespaces(env_name, "DeviceLookupNamespace", "[  PASSED  ] 2 tests.");
}

}  // namespace
}  // namespace kl
