// This computer's LAN addresses: the order and the filter as a table, then the system's
// own list in a network namespace the test makes, with interfaces up, down and without a
// carrier.
#include "platform/net/lan_addresses.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/own_namespaces.hpp"
#include "support/temp_folder.hpp"

namespace kl::net {
namespace {

// An address on an interface that is both up and running; the filter asks for both, as the row
// with the mixed flags shows.
InterfaceAddress live(Ipv4 a) { return {a, true, true}; }

TEST(LanAddresses, Table) {
  struct Row {
    const char* why;
    std::vector<InterfaceAddress> listed;
    std::vector<std::string> answer;
  };
  const Row rows[] = {
      {"loopback and link-local go, private sorts by number",
       {live({127, 0, 0, 1}), live({192, 168, 1, 5}), live({10, 0, 0, 7}), live({169, 254, 3, 3})},
       {"10.0.0.7", "192.168.1.5"}},
      {"private first, then the rest by their bytes",
       {live({172, 15, 0, 1}), live({172, 32, 0, 1}), live({172, 20, 0, 9}), live({8, 8, 4, 4})},
       {"172.20.0.9", "8.8.4.4", "172.15.0.1", "172.32.0.1"}},
      {"one address on two interfaces is listed once",
       {live({192, 168, 0, 2}), live({10, 1, 1, 1}), live({192, 168, 0, 2})},
       {"10.1.1.1", "192.168.0.2"}},
      {"only loopback and link-local", {live({127, 0, 0, 1}), live({169, 254, 0, 1})}, {}},
      {"no interface", {}, {}},
      {"0.0.0.0 goes", {live({0, 0, 0, 0}), live({0, 0, 0, 1})}, {"0.0.0.1"}},
      {"an interface that is down, or up without a carrier, is skipped",
       {{{10, 0, 0, 1}, false, false}, {{10, 0, 0, 2}, true, false}, {{10, 0, 0, 3}, false, true}, live({10, 0, 0, 4})},
       {"10.0.0.4"}},
      {"the edges of 172.16/12 and of 192.168/16",
       {live({192, 169, 0, 0}), live({192, 167, 255, 255}), live({172, 31, 255, 255}), live({172, 16, 0, 0}),
        live({11, 0, 0, 0}), live({9, 255, 255, 255})},
       {"172.16.0.0", "172.31.255.255", "9.255.255.255", "11.0.0.0", "192.167.255.255", "192.169.0.0"}},
  };
  for (const auto& r : rows) EXPECT_EQ(lan_addresses_of(r.listed), r.answer) << r.why;
}

TEST(LanAddresses, OrderDoesNotHangOnTheSystemsOrder) {
  std::vector<InterfaceAddress> listed;
  for (std::uint8_t i = 0; i < 25; ++i) {
    listed.push_back(live({std::uint8_t(i % 3 == 0 ? 10 : i % 3 == 1 ? 192 : 8), 168, i, 1}));
  }
  const auto first = lan_addresses_of(listed);
  // A fixed seed, so that a failing order comes up again on the next run.
  std::mt19937 shuffle(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(listed.begin(), listed.end(), shuffle);
    EXPECT_EQ(lan_addresses_of(listed), first);
  }
  EXPECT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front(), "10.168.0.1");
  EXPECT_EQ(first.back(), "8.168.23.1");
}

void system_list_in_own_namespace() {
  EXPECT_EQ(local_lan_addresses(), (std::vector<std::string>{"10.0.0.7", "192.168.1.5", "203.0.113.9"}));
}

// Runs while the program's globals are set up, before main, so the case is registered by the time
// GoogleTest picks its tests. In an ordinary run the variable is not set and nothing is touched.
const bool lan_namespace_child = [] {
  const char* dir = std::getenv("KL_LAN_NETNS");
  if (!dir) return false;
  // Two veth pairs: one up at both ends (running), one whose peer is down (no carrier, like
  // an idle bridge), plus an address on loopback, a link-local one and a duplicate.
  const std::string setup =
      "ip link set lo up && ip addr add 192.168.1.5/32 dev lo && "
      "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
      "ip addr add 10.0.0.7/24 dev v0 && ip addr add 169.254.3.3/16 dev v0 && ip addr add 203.0.113.9/24 dev v1 && "
      "ip addr add 192.168.1.5/24 dev v1 && "
      "ip link add v2 type veth peer name v3 && ip link set v2 up && ip addr add 10.9.9.9/24 dev v2 && "
      "ip addr add 172.16.5.5/24 dev v3";
  // Leaves at once with a code of its own: without the interfaces the case would compare against
  // the wrong list.
  if (std::system(setup.c_str()) != 0) _exit(4);
  test::register_namespace_cases("LanNamespace", {{"SystemList", system_list_in_own_namespace}});
  return true;
}();

TEST(LanAddresses, TheSystemsInterfacesInANamespaceOfTheirOwn) {
  // The text asked for counts one test, so a child that ran no case, which GoogleTest also reports
  // as passed, does not count.
  test::expect_passed_in_own_namespaces("KL_LAN_NETNS", "LanNamespace", "[  PASSED  ] 1 test.");
}

}  // namespace
}  // namespace kl::net
