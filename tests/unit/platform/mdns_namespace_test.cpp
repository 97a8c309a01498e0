// The real responder against another host's mDNS stack (Debian's python3-zeroconf).
// Multicast stays inside namespaces the test makes: this program runs again in a network
// namespace of its own (the responder exists only there), and the other host is a second
// namespace joined to it by a veth pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/mdns/responder.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl::mdns {
namespace {

using namespace kltest;
using std::chrono::seconds;

// Runs a Python peer in a second namespace and checks, through the log the peer writes, what it
// hears of our registrations, and through searches what our responder hears. Each scenario is a
// plain function that first links the namespaces and then gets the responder; those with a peer
// wait for its first log line in between. Resolutions are flattened to text lines and compared as
// sets, so their order does not matter. A table hands the scenarios to the child run, and the one
// TEST at the end judges that run by its output.
const std::string peer_script = "/usr/bin/python3 " + source_path("tests/unit/platform/mdns_peer.py");

// A file that does not exist yet reads as empty, so a caller can poll a log before the peer has
// made it.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches whole lines only. The newline put in front lets the first line match, and the one
// required behind keeps a half-written line from counting.
bool has_line(const std::string& path, const std::string& line) {
  return ("\n" + read_all(path)).find("\n" + line + "\n") != std::string::npos;
}

std::shared_ptr<Mdns> responder() {
  auto r = process_responder();
  // ADD_FAILURE, since a fatal assertion cannot be used in a function that returns a value. The
  // caller gets null and has to stop by itself.
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : nullptr;
}

// Addresses and description are dereferenced unchecked, so callers must pass valid ones.
Service service(const char* instance, const char* host, std::vector<const char*> addresses, std::uint16_t port) {
  std::vector<net::IpAddress> at;
  for (auto a : addresses) at.push_back(*net::IpAddress::parse(a));
  return *describe_service("_klrender._tcp.local.", instance, host, at, port, {{"app", "korvelin"}});
}

// One line per resolution: full name, host, port, addresses, TXT, and whose it is.
std::string line_of(const ResolvedService& s) {
  std::string out = s.full_name + " " + s.host + " " + std::to_string(s.port);
  for (const auto& a : s.addresses) out += " " + a.text();
  // A key without a value prints bare, which keeps it apart from a key with an empty value ("k"
  // against "k=").
  for (const auto& t : s.txt) out += " " + t.key + (t.value ? "=" + *t.value : "");
  return out + (s.from_this_computer ? " here" : " there");
}

// What a search hears until `want` lines came, or a minute passed.
std::set<std::string> heard(Browse& b, std::size_t want) {
  std::set<std::string> out;
  // One deadline for the whole call, not one for each event. When it passes, the lines so far are
  // returned and the caller's comparison shows which are lacking.
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (out.size() < want) {
    auto e = b.wait_next(until);
    if (!e) break;
    // Being a set, the result counts a service resolved twice with the same data once. Events read
    // here are used up: a later call on the same search sees only what follows.
    if (e->kind == BrowseEvent::Kind::resolved) out.insert(line_of(e->service));
  }
  return out;
}

void another_host_resolves_our_announcement_and_sees_the_goodbye() {
  test::LinkedNamespace other("10.78.0.1/24", "10.78.0.2/24");
  ASSERT_TRUE(other.ready());
  test::TempFolder dir;
  const auto log = (dir / "watch.txt").string();
  Peer watcher(other.there(peer_script + " watch 10.78.0.2 _klrender._tcp.local. > " + log));
  // Registering only after this line means the peer is already listening when the announcement
  // goes out.
  ASSERT_TRUE(eventually([&] { return has_line(log, "watching"); })) << read_all(log);

  auto mdns = responder();
  ASSERT_TRUE(mdns);
  auto id = mdns->register_service(service("A7", "klrender-0a1b2c3d.local.", {"10.78.0.1", "fd00::1"}, 4711));
  ASSERT_TRUE(id) << id.error();
  // The log line must equal this text exactly, down to the spaces and the alphabetical order of
  // the keys.
  const std::string resolved =
      R"({"addresses": ["10.78.0.1", "fd00::1"], "name": "A7._klrender._tcp.local.", "port": 4711, )"
      R"("properties": {"app": "korvelin"}, "server": "klrender-0a1b2c3d.local.", "type": "_klrender._tcp.local."})";
  // ASSERT, because a removal proves nothing unless the service was seen first.
  ASSERT_TRUE(eventually([&] { return has_line(log, resolved); })) << read_all(log);

  mdns->unregister(*id);
  EXPECT_TRUE(eventually([&] { return has_line(log, "removed A7._klrender._tcp.local."); })) << read_all(log);
}

void our_search_finds_what_another_host_announces() {
  test::LinkedNamespace other("10.78.0.1/24", "10.78.0.2/24");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(other.run_there("ip addr add 10.78.0.3/24 dev vb"));
  test::TempFolder dir;
  const auto log = (dir / "announce.txt").string();
  const std::string services = R"([
    {"type": "_klrender._tcp.local.", "name": "ab._klrender._tcp.local.", "server": "lower.local.",
     "addresses": ["10.78.0.2"], "port": 5001, "properties": {"app": "x"}},
    {"type": "_klrender._tcp.local.", "name": "V6._klrender._tcp.local.", "server": "six.local.",
     "addresses": ["fd00::6"], "port": 5002},
    {"type": "_klrender._tcp.local.", "name": "LL._klrender._tcp.local.", "server": "link.local.",
     "addresses": ["fe80::7"], "port": 5003},
    {"type": "_klrender._tcp.local.", "name": "T2._klrender._tcp.local.", "server": "one.local.",
     "addresses": ["10.78.0.2"], "port": 5004, "properties": {"app": "one"}},
    {"type": "_klrender._tcp.local.", "name": "T2._klrender._tcp.local.", "server": "two.local.",
     "addresses": ["10.78.0.3"], "port": 5005, "properties": {"app": "one"}}])";
  // The single quotes hand the JSON to the script as one argument with its double quotes and line
  // breaks intact, so the JSON itself may not contain a single quote.
  Peer announcer(other.there(peer_script + " announce 10.78.0.2 '" + services + "' > " + log));
  ASSERT_TRUE(eventually([&] { return has_line(log, "ready"); })) << read_all(log);

  auto mdns = responder();
  ASSERT_TRUE(mdns);
  auto search = mdns->browse("_klrender._tcp.local.");
  ASSERT_TRUE(search) << search.error();
  const std::set<std::string> expected = {
      "ab._klrender._tcp.local. lower.local. 5001 10.78.0.2 app=x there",
      "V6._klrender._tcp.local. six.local. 5002 fd00::6 there",
      "LL._klrender._tcp.local. link.local. 5003 fe80::7 there",
      "T2._klrender._tcp.local. one.local. 5004 10.78.0.2 app=one there",
      "T2._klrender._tcp.local. two.local. 5005 10.78.0.3 app=one there",
  };
  EXPECT_EQ(heard(**search, expected.size()), expected) << "lower case kept, IPv6-only hosts, one name from two hosts";

  // The first search is still open here, so both run on the same responder.
  auto later = mdns->browse("_klrender._tcp.local.");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(heard(**later, expected.size()), expected) << "a new search hears at once what was resolved";
}

void registrations_and_searches_are_handles() {
  // Only this computer: its own announcements come back through multicast loop.
  test::LinkedNamespace other("10.78.0.1/24", "10.78.0.2/24");
  ASSERT_TRUE(other.ready());
  auto mdns = responder();
  ASSERT_TRUE(mdns);
  auto first = mdns->browse("_klrender._tcp.local.");
  auto second = mdns->browse("_klrender._tcp.local.");
  ASSERT_TRUE(first && second);
  // Both registrations have the same full name; only host and port differ, and each gets an id of
  // its own.
  auto one = mdns->register_service(service("A7", "one.local.", {"10.78.0.1"}, 4711));
  auto two = mdns->register_service(service("A7", "two.local.", {"10.78.0.1"}, 4712));
  ASSERT_TRUE(one && two);
  const std::set<std::string> both = {"A7._klrender._tcp.local. one.local. 4711 10.78.0.1 app=korvelin here",
                                      "A7._klrender._tcp.local. two.local. 4712 10.78.0.1 app=korvelin here"};
  EXPECT_EQ(heard(**first, 2), both);
  EXPECT_EQ(heard(**second, 2), both) << "two searches at once each hear every service";

  mdns->unregister(*one);
  // The goodbye of one reaches the searches as the removal of that host's record.
  bool removed = false;
  // Other events are skipped until the right removal comes. The shared name cannot tell the two
  // registrations apart, so the host decides.
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (!removed) {
    auto e = (*second)->wait_next(until);
    ASSERT_TRUE(e) << "no goodbye came";
    removed = e->kind == BrowseEvent::Kind::removed && e->service.host == "one.local.";
  }
  auto after = mdns->browse("_klrender._tcp.local.");
  ASSERT_TRUE(after);
  EXPECT_EQ(heard(**after, 1),
            std::set<std::string>{"A7._klrender._tcp.local. two.local. 4712 10.78.0.1 app=korvelin here"})
      << "withdrawing one registration left the other of the same name";

  // The arrow reaches the unique_ptr inside the result, so this destroys the search itself.
  first->reset();
  auto three = mdns->register_service(service("B3", "three.local.", {"10.78.0.1"}, 4713));
  ASSERT_TRUE(three);
  // This search has already handed out two.local above, so the next resolution it reports should
  // be the new one.
  EXPECT_EQ(heard(**after, 1),
            std::set<std::string>{"B3._klrender._tcp.local. three.local. 4713 10.78.0.1 app=korvelin here"})
      << "ending one search left the others running";
}

// Initialised before main, so this runs ahead of the tests. The variable and suite names must
// match those in the TEST below.
const bool namespace_child =
    test::namespace_child("KL_MDNS_NETNS", "ip link set lo up", "MdnsNamespace",
                          {{"AnotherHostResolvesOurAnnouncementAndSeesTheGoodbye",
                            another_host_resolves_our_announcement_and_sees_the_goodbye},
                           {"OurSearchFindsWhatAnotherHostAnnounces", our_search_finds_what_another_host_announces},
                           {"RegistrationsAndSearchesAreHandles", registrations_and_searches_are_handles}});

TEST(MdnsResponder, AgainstAnotherHostInNamespacesOfTheirOwn) {
  // The number is that of the scenarios in the table above and changes with it.
  test::expect_passed_in_own_namespaces("KL_MDNS_NETNS", "MdnsNamespace", "[  PASSED  ] 3 tests.");
}

}  // namespace
}  // namespace kl::mdns
