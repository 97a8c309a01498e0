// Render nodes on a network of their own: this program runs again in a network namespace
// (multicast never leaves it), and the other computer is a second namespace joined to it by a
// veth pair. Its peers are npm `ws` (a page's link) and Debian's python3-zeroconf (another
// host's mDNS stack).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/mdns/responder.hpp"
#include "render_world.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

const std::string node_owner = "app-korvelin-1";
// Both are command prefixes: each test adds a mode, its arguments and a redirect to a log file,
// then polls that log to learn how far the peer has come.
const std::string mdns_peer = "/usr/bin/python3 " + source_path("tests/unit/platform/mdns_peer.py");
const std::string link_peer = "node " + source_path("tests/unit/render/render_peer.mjs");

// The real responder, and this namespace's own LAN addresses.
RenderNodesOptions real_network() {
  RenderNodesOptions o;
  o.limits.connect_deadline = std::chrono::milliseconds(3000);
  o.make_responder = [] { return mdns::process_responder(); };
  return o;
}

void only_private_peers_are_admitted() {
  test::LinkedNamespace other("10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(std::system("ip addr add 198.51.100.1/24 dev va"), 0);
  ASSERT_TRUE(other.run_there("ip addr add 198.51.100.2/24 dev vb"));
  RenderWorld w(true, render_options(nullptr));
  const auto port = w.advertise(node_owner);
  ASSERT_GT(port, 0);

  test::TempFolder dir;
  const auto public_log = (dir / "public.txt").string();
  Peer from_public(
      other.there(link_peer + " dial ws://198.51.100.1:" + std::to_string(port) + "/render hold > " + public_log));
  // Waiting for the dialer's error first gives the empty transport list below its meaning; checked
  // earlier, it could be empty merely because the peer had not arrived yet.
  ASSERT_TRUE(eventually([&] { return test::read_text(public_log).starts_with("error "); }))
      << test::read_text(public_log);
  EXPECT_TRUE(w.nodes.transports_owned_by(node_owner).empty()) << "a peer at 198.51.100.2 is closed on arrival";

  const auto private_log = (dir / "private.txt").string();
  Peer from_private(
      other.there(link_peer + " dial ws://10.77.0.1:" + std::to_string(port) + "/render hold > " + private_log));
  // The same node now admits a peer, which shows that the refusal above was about the address and
  // not a node that had stopped listening.
  EXPECT_TRUE(eventually([&] { return test::has_line(private_log, "open"); })) << test::read_text(private_log);
  EXPECT_NE(w.accept(node_owner), 0u) << "a peer at 10.77.0.2 is admitted";
}

// Follows one node through another host's mDNS stack, from its announcement to its removal. The
// watcher must report that it is watching before the node is advertised, so that it sees the whole
// course.
void another_host_resolves_our_node() {
  test::LinkedNamespace other("10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(other.ready());
  test::TempFolder dir;
  const auto log = (dir / "watch.txt").string();
  Peer watcher(other.there(mdns_peer + " watch 10.77.0.2 _klrender._tcp.local. > " + log));
  ASSERT_TRUE(eventually([&] { return test::has_line(log, "watching"); })) << test::read_text(log);

  RenderWorld w(true, real_network());
  // The tag is given in lower case and announced in upper case: "a7" becomes the service name
  // "A7._klrender._tcp.local.".
  const auto port = w.advertise(node_owner, "a7");
  ASSERT_GT(port, 0);
  auto node = w.nodes.current_node();
  ASSERT_TRUE(node && node->service_name);
  EXPECT_EQ(*node->service_name, "A7._klrender._tcp.local.");
  // Has to equal the peer's printed line character for character, including key order and spacing.
  // The single address also shows that nothing but the LAN address is announced.
  const std::string resolved = R"({"addresses": ["10.77.0.1"], "name": "A7._klrender._tcp.local.", "port": )" +
                               std::to_string(port) + R"(, "properties": {}, "server": ")" + node->host_name +
                               R"(", "type": "_klrender._tcp.local."})";
  EXPECT_TRUE(eventually([&] { return test::has_line(log, resolved); })) << resolved << "\n" << test::read_text(log);

  EXPECT_EQ(w.call("kl_render_unadvertise", node_owner).text(), "null");
  EXPECT_TRUE(eventually([&] { return test::has_line(log, "removed A7._klrender._tcp.local."); }))
      << test::read_text(log);
}

void our_browse_answers_what_the_network_announces() {
  test::LinkedNamespace other("10.77.0.1/24", "10.77.0.2/24");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(other.run_there("ip addr add 10.77.0.3/24 dev vb"));
  test::TempFolder dir;
  const auto log = (dir / "announce.txt").string();
  // F6 has only an fd00:: address and E8 only a link-local one. T2 is announced by two hosts with
  // different ports, and Q9 is the tag this computer will also use.
  const std::string services = R"([
    {"type": "_klrender._tcp.local.", "name": "F6._klrender._tcp.local.", "server": "six.local.",
     "addresses": ["fd00::6"], "port": 5002},
    {"type": "_klrender._tcp.local.", "name": "E8._klrender._tcp.local.", "server": "link.local.",
     "addresses": ["fe80::7"], "port": 5003},
    {"type": "_klrender._tcp.local.", "name": "T2._klrender._tcp.local.", "server": "one.local.",
     "addresses": ["10.77.0.2"], "port": 5004},
    {"type": "_klrender._tcp.local.", "name": "T2._klrender._tcp.local.", "server": "two.local.",
     "addresses": ["10.77.0.3"], "port": 5005},
    {"type": "_klrender._tcp.local.", "name": "Q9._klrender._tcp.local.", "server": "another.local.",
     "addresses": ["10.77.0.2"], "port": 5006}])";
  // The JSON travels inside single quotes on a command line, so the list must not contain a single
  // quote itself.
  Peer announcer(other.there(mdns_peer + " announce 10.77.0.2 '" + services + "' > " + log));
  ASSERT_TRUE(eventually([&] { return test::has_line(log, "ready"); })) << test::read_text(log);

  RenderWorld w(true, real_network());
  // This computer offers a node under a tag another host also announces.
  const auto own_port = w.advertise(node_owner, "Q9");
  ASSERT_GT(own_port, 0);
  ASSERT_TRUE(w.nodes.current_node() && w.nodes.current_node()->service_name);

  const Json six = {{"tag", "F6"}, {"name", "F6"}, {"host", "fd00::6"}, {"port", 5002}};
  const Json theirs = {{"tag", "Q9"}, {"name", "Q9"}, {"host", "10.77.0.2"}, {"port", 5006}};
  Json list;
  // The responder keeps what it resolved, so each browse hears at least what the last one did.
  ASSERT_TRUE(eventually([&] {
    // Repeats whole browses of 2000 ms until the three expected tags are present in one answer. E8
    // is not waited for, since it must stay absent; the loop below checks that on the final list.
    list = w.call("kl_render_browse", "app-halvoric-1", {{"args", {{"ms", 2000u}}}}).json();
    std::set<std::string> tags;
    for (const auto& n : list) tags.insert(n["tag"].get<std::string>());
    return tags.contains("F6") && tags.contains("T2") && tags.contains("Q9");
  })) << list.dump();
  int t2 = 0;
  for (const auto& n : list) {
    EXPECT_NE(n["tag"], "E8") << "a node with only fe80:: addresses is not listed";
    if (n["tag"] == "F6") {
      EXPECT_EQ(n, six) << "an fd00::-only node is listed with that address";
    }
    if (n["tag"] == "Q9") {
      // Comparing the whole entry tells the two Q9 nodes apart: ours would carry another host and
      // port.
      EXPECT_EQ(n, theirs) << "our own node is left out, another host's of its tag is not";
    }
    if (n["tag"] == "T2") {
      ++t2;
      // Which of the two hosts is resolved first is not fixed, so either port will do, but the
      // count after the loop must be exactly one.
      EXPECT_TRUE(n["port"] == 5004 || n["port"] == 5005) << n.dump();
    }
  }
  EXPECT_EQ(t2, 1) << "one tag from two hosts: the first resolution wins";
}

// Exists for its initializer, which runs during static initialization and hands over the three
// functions under their test names. The setup command is needed because loopback is down in a new
// network namespace.
const bool render_namespace_child =
    test::namespace_child("KL_RENDER_NETNS", "ip link set lo up", "RenderNamespace",
                          {{"OnlyPrivatePeersAreAdmitted", only_private_peers_are_admitted},
                           {"AnotherHostResolvesOurNode", another_host_resolves_our_node},
                           {"OurBrowseAnswersWhatTheNetworkAnnounces", our_browse_answers_what_the_network_announces}});

// The expected text contains the number of tests, so adding a function to the table above means
// changing the 3 here as well. A skipped test would not count as passed either.
TEST(RenderNetwork, OnANetworkOfTheirOwn) {
  test::expect_passed_in_own_namespaces("KL_RENDER_NETNS", "RenderNamespace", "[  PASSED  ] 3 tests.");
}

}  // namespace
}  // namespace kl
