// The node this computer offers, against the mDNS double: what is announced, the one node of
// a computer, failures that end it again, and browsing that leaves out only this computer's
// own announcement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render_world.hpp"

namespace kl {
namespace {

using namespace kltest;
using kl::mdns::ResolvedService;

// Window labels, not node names. A node belongs to the window whose label made the advertise call,
// so the tests use this pair to tell the owner's calls from those of a second window on the same
// computer.
const std::string owner = "app-korvelin-1";
const std::string other = "app-halvoric-1";

TEST(RenderAdvertise, TagsAndWhatIsAnnounced) {
  struct Row {
    const char* tag;
    const char* instance;  // "" when refused with "error: bad tag"
  } rows[] = {
      {"a7", "A7"}, {"zz", "ZZ"}, {"IL", ""}, {"O0", ""}, {"A", ""}, {"ABC", ""}, {" A7", ""}, {"", ""},
  };
  for (const auto& r : rows) {
    // Each row gets a world of its own, because a node left running by an accepted row would make
    // the next advertise answer busy.
    RenderWorld w;
    auto answer = w.call("kl_render_advertise", owner, {{"args", {{"tag", r.tag}}}});
    // A refused tag must be caught before anything is announced, so the double has to stay empty
    // as well.
    if (!*r.instance) {
      EXPECT_EQ(answer.text(), "error: bad tag") << r.tag;
      EXPECT_TRUE(w.mdns->registered().empty());
      continue;
    }
    ASSERT_EQ(answer.kind(), RecordedReply::Kind::json) << r.tag << ": " << answer.text();
    const auto port = answer.json()["port"].get<std::uint16_t>();
    EXPECT_GT(port, 0);
    // The whole text is compared, so an extra field in the answer fails too. The port differs from
    // run to run and is therefore taken from the answer itself.
    EXPECT_EQ(answer.text(), "{\"port\":" + std::to_string(port) + "}");
    auto registered = w.mdns->registered();
    ASSERT_EQ(registered.size(), 1u);
    // The local copy of the registrations keeps this reference valid through the checks below.
    const auto& s = registered.begin()->second;
    EXPECT_EQ(s.full_name(), std::string(r.instance) + "._klrender._tcp.local.");
    const auto host = mdns::name_text(s.host);
    // The eight hex digits are random for each node, so only their shape can be checked.
    // MatchesRegex has to match the whole name, which rules out a longer id.
    EXPECT_THAT(host, testing::MatchesRegex("klrender-[0-9a-f]{8}\\.local\\."));
    std::vector<std::string> addresses;
    for (const auto& a : s.addresses) addresses.push_back(a.text());
    // These are the addresses that render_options hands out, in the same order, so the result does
    // not depend on the network of the machine running the test.
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.7", "192.168.1.5"}));
    EXPECT_EQ(s.port, port);
    EXPECT_TRUE(s.txt.empty());
  }
}

TEST(RenderAdvertise, OneNodePerComputer) {
  RenderWorld w;
  const auto first = w.advertise(owner);
  ASSERT_GT(first, 0);
  // Kept as text, because the registration it is read from is withdrawn further down.
  const auto first_host = mdns::name_text(w.mdns->registered().begin()->second.host);
  const std::string busy = "busy: this computer is already offering to render";
  // Neither being the owner nor asking for another tag gets past the running node.
  EXPECT_EQ(w.call("kl_render_advertise", owner, {{"args", {{"tag", "B3"}}}}).text(), busy);
  EXPECT_EQ(w.call("kl_render_advertise", other, {{"args", {{"tag", "B3"}}}}).text(), busy);
  // A window that owns nothing gets the same "null" as the owner, so only the count on the next
  // line shows that the node was left alone.
  EXPECT_EQ(w.call("kl_render_unadvertise", other).text(), "null") << "another window's node keeps running";
  EXPECT_EQ(w.mdns->registered().size(), 1u);
  EXPECT_EQ(w.call("kl_render_unadvertise", owner).text(), "null");
  EXPECT_TRUE(w.mdns->registered().empty()) << "the announcement is withdrawn";
  const auto second = w.advertise(other, "B3");
  ASSERT_GT(second, 0);
  EXPECT_NE(mdns::name_text(w.mdns->registered().begin()->second.host), first_host) << "a new host name";
}

TEST(RenderAdvertise, FailuresEndTheNodeAgain) {
  struct Row {
    const char* reason;
    // Changes either the options or the double before the world is built from them.
    std::function<void(RenderNodesOptions&, platform::fake::FakeMdns&)> arrange;
    std::string answer;
  } rows[] = {
      {"no LAN address",
       [](RenderNodesOptions& o, auto&) { o.lan_addresses = [] { return std::vector<std::string>{}; }; },
       "offline: no network address"},
      {"the responder refuses the registration", [](auto&, platform::fake::FakeMdns& m) { m.refuse_register = "full"; },
       "mdns: full"},
      {"no responder can be made",
       [](RenderNodesOptions& o, auto&) {
         o.make_responder = []() -> Result<std::shared_ptr<mdns::Mdns>> { return fail("no socket"); };
       },
       "mdns: no socket"},
  };
  for (const auto& r : rows) {
    // The double is made here rather than taken from the world, so that arrange can reach it
    // first. RenderWorld puts in its own only when make_responder is unset, so w.mdns plays no
    // part in this test.
    auto options = render_options(nullptr);
    auto mdns = std::make_shared<platform::fake::FakeMdns>();
    options.make_responder = [mdns]() -> Result<std::shared_ptr<mdns::Mdns>> {
      return std::shared_ptr<mdns::Mdns>(mdns);
    };
    // Runs after the working responder is set, so that the last row can replace it, and before the
    // options are copied into the world.
    r.arrange(options, *mdns);
    RenderWorld w(true, options);
    EXPECT_EQ(w.call("kl_render_advertise", owner, {{"args", {{"tag", "A7"}}}}).text(), r.answer) << r.reason;
    // A failed node left in the slot would turn each later advertise into the busy answer.
    EXPECT_EQ(w.nodes.current_node(), nullptr) << r.reason << ": the slot is empty";
    EXPECT_TRUE(mdns->registered().empty()) << r.reason;
  }
}

// A responder that lets the test act while a registration is on its way.
class InterruptedMdns final : public mdns::Mdns {
 public:
  std::shared_ptr<platform::fake::FakeMdns> real = std::make_shared<platform::fake::FakeMdns>();
  // Runs inside register_service before the double has recorded anything, so there is no
  // registration id yet that a stop could withdraw. It may be empty.
  std::function<void()> during_register;
  Result<std::uint64_t> register_service(const mdns::Service& s) override {
    if (during_register) during_register();
    return real->register_service(s);
  }
  void unregister(std::uint64_t id) override { real->unregister(id); }
  Result<std::unique_ptr<mdns::Browse>> browse(const std::string& type) override { return real->browse(type); }
};

TEST(RenderAdvertise, AnAnnouncementOfANodeStoppedMeanwhileIsWithdrawn) {
  auto mdns = std::make_shared<InterruptedMdns>();
  auto options = render_options(nullptr);
  options.make_responder = [mdns]() -> Result<std::shared_ptr<mdns::Mdns>> {
    return std::shared_ptr<mdns::Mdns>(mdns);
  };
  RenderWorld w(true, options);
  // Set once the world exists, because it captures w. The stop reaches the nodes while their
  // advertise is still waiting for the registration; the double then registers all the same, and
  // the advertise itself has to withdraw what it has just been given.
  mdns->during_register = [&] { w.nodes.stop_advertising(owner); };
  EXPECT_GT(w.advertise(owner), 0) << "the port is answered all the same";
  EXPECT_EQ(w.nodes.current_node(), nullptr);
  EXPECT_TRUE(mdns->real->registered().empty()) << "nothing stays announced for a node that is gone";
}

// Two computers: A's owner window offers a node that a window of B is linked into, and another
// window of A is linked to B's node.
TEST(RenderAdvertise, ADestroyedWindowEndsItsNodeAndItsLinksOnly) {
  // Each world has its own runtime, node slot and mDNS double, so the two count as two computers
  // although their links run over loopback in one process.
  RenderWorld a, b;
  const std::string b_node = "app-brenmoor-1", b_peer = "app-brenmoor-2";
  const auto a_port = a.advertise(owner);
  const auto b_port = b.advertise(b_node);
  ASSERT_TRUE(a_port && b_port);
  // The id in this reply is A's name for the link. B knows the same link by the id that accept
  // gives it below.
  auto theirs = a.connect(other, "127.0.0.1", b_port);
  auto into_a = b.connect(b_peer, "127.0.0.1", a_port);
  ASSERT_EQ(theirs.kind(), RecordedReply::Kind::json) << theirs.text();
  ASSERT_EQ(into_a.kind(), RecordedReply::Kind::json) << into_a.text();
  // Taking the incoming link gives the owner window a transport of its own, which the destruction
  // must then end. accept gives 0 when the reply is null.
  ASSERT_NE(a.accept(owner), 0u);
  const auto b_incoming = b.accept(b_node);
  ASSERT_NE(b_incoming, 0u);

  a.nodes.on_window_destroyed(owner);
  EXPECT_EQ(a.nodes.current_node(), nullptr);
  EXPECT_TRUE(a.mdns->registered().empty()) << "the announcement is withdrawn";
  EXPECT_TRUE(a.nodes.transports_owned_by(owner).empty());
  auto ended = b.until_closed(b_peer, into_a.json().get<std::uint64_t>());
  // until_closed gives up after its deadline and may return nothing, so this has to hold before
  // back() is used.
  ASSERT_FALSE(ended.empty());
  // 1005 is the code WebSocket reserves for a close that carried no status.
  EXPECT_EQ(ended.back().text(), R"({"code":1005,"reason":""})") << "the peer's WebSocket is closed";
  // This link was opened by A's other window, so it must outlive both the owner window and the
  // node.
  EXPECT_EQ(a.send(other, theirs.json().get<std::uint64_t>(), to_bytes("still")).text(), "null");
  EXPECT_EQ(b.next_message(b_node, b_incoming), to_bytes("still")) << "another window's link goes on";
  EXPECT_EQ(a.call("kl_render_advertise", owner, {{"args", {{"tag", "A7"}}}}).text(), "error: the window has closed")
      << "a destroyed window's label is not served again";
  EXPECT_GT(a.advertise(other), 0) << "the next advertise from any window succeeds";
}

// Builds what a browse would report. The instance is the text before the first dot, "Q9" for
// "Q9._klrender._tcp.local."; each address must be a valid literal, since the parse result is used
// unchecked.
ResolvedService resolved(const std::string& full_name, const std::string& host, std::vector<const char*> addresses,
                         std::uint16_t port) {
  ResolvedService s;
  s.full_name = full_name;
  s.instance = full_name.substr(0, full_name.find('.'));
  s.host = host;
  s.port = port;
  for (auto a : addresses) s.addresses.push_back(*net::IpAddress::parse(a));
  return s;
}

TEST(RenderBrowse, WhatIsListed) {
  RenderWorld w;
  const auto port = w.advertise(owner, "Q9");
  ASSERT_GT(port, 0);
  // The host name is random, so it has to be read back before this computer's own announcement can
  // be imitated.
  const auto own_host = mdns::name_text(w.mdns->registered().begin()->second.host);
  const std::string type = "_klrender._tcp.local.";
  // In the order they resolve.
  w.mdns->announce(type, resolved("Q9._klrender._tcp.local.", own_host, {"10.0.0.7"}, port));
  w.mdns->announce(type, resolved("q9._klrender._tcp.local.", own_host, {"10.0.0.7"}, port));
  // The two entries before it are this computer's own and must not use up the tag, or first
  // resolution wins would hide this one.
  w.mdns->announce(type, resolved("Q9._klrender._tcp.local.", "another.local.", {"10.0.0.9"}, 5006));
  w.mdns->announce(type,
                   resolved("ab._klrender._tcp.local.", "lower.local.", {"192.168.1.20", "10.0.0.5", "8.8.8.8"}, 5001));
  w.mdns->announce(type, resolved("AB._klrender._tcp.local.", "again.local.", {"10.0.0.1"}, 5009));
  w.mdns->announce(type, resolved("F6._klrender._tcp.local.", "six.local.", {"fd00::6"}, 5002));
  // The address table counts fe80 addresses as private, but a node with nothing else is still not
  // listed.
  w.mdns->announce(type, resolved("E8._klrender._tcp.local.", "link.local.", {"fe80::7"}, 5003));
  w.mdns->announce(type, resolved("AI._klrender._tcp.local.", "bad.local.", {"10.0.0.2"}, 5004));
  w.mdns->announce(type, resolved("ABC._klrender._tcp.local.", "bad.local.", {"10.0.0.2"}, 5004));
  w.mdns->announce(type, resolved("C4._klstudio._tcp.local.", "bad.local.", {"10.0.0.2"}, 5004));
  w.mdns->announce(type, resolved("D5._klrender._tcp.local.", "public.local.", {"8.8.8.8"}, 5004));
  // The browsing window is not the one that advertised, so the node is left out for being this
  // computer's, not the caller's.
  auto answer = w.call("kl_render_browse", other, {{"args", {{"ms", 100u}}}});
  EXPECT_EQ(answer.text(), R"([{"tag":"Q9","name":"Q9","host":"10.0.0.9","port":5006},)"
                           R"({"tag":"AB","name":"AB","host":"10.0.0.5","port":5001},)"
                           R"({"tag":"F6","name":"F6","host":"fd00::6","port":5002}])")
      << "own node left out whatever the case of its name, another host's node of the same tag kept; "
         "first resolution wins; private addresses ranked; fe80-only, bad tags and public-only left out";
  EXPECT_TRUE(w.mdns->searches().empty()) << "the search ends with the browse";

  RenderWorld empty;
  EXPECT_EQ(empty.call("kl_render_browse", other, {{"args", {{"ms", nullptr}}}}).text(), "[]");
  empty.mdns->refuse_browse = "busy";
  // Positional arguments are accepted too: the call gets as far as the responder's refusal.
  EXPECT_EQ(empty.call("kl_render_browse", other, {{"args", Json::array({100u})}}).text(), "mdns: busy");
}

}  // namespace
}  // namespace kl
