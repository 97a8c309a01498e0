// Live session announcements and searches through the page commands, with real live servers:
// against the in-memory mDNS double (refusals and their order, what is announced, the
// announcement list, the browse's rules and window), and against another host's mDNS stack
// (Debian's python3-zeroconf) in network namespaces the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "live_pages/live_world.hpp"
#include "live_reach/live_ads.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "render/tags.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;
using std::chrono::milliseconds;

// The window that hosts in these tests. A session opened from it belongs to the app "korvelin",
// the middle part of the label, and that is the name the announcements must carry.
const std::string host = "app-korvelin-1";

// The double, with every call written down, and a hook run inside one registration (as if
// the responder were slow and the window did something meanwhile).
class RecordingMdns final : public mdns::Mdns {
 public:
  // Public so that a test can announce instances, set refusals and look at searches directly,
  // without leaving a line in the call list.
  std::shared_ptr<platform::fake::FakeMdns> fake = std::make_shared<platform::fake::FakeMdns>();

  // The double registers first and the hook runs after, so during the hook the registration
  // already exists while the caller does not yet know its id. That gap is what the test of a
  // session ending meanwhile needs.
  Result<std::uint64_t> register_service(const mdns::Service& service) override {
    auto id = fake->register_service(service);
    // A success is noted with its id and a failure with "refused", so the list tells a renewed
    // registration from the first one under the same name.
    note("register " + service.full_name() + (id ? " " + std::to_string(*id) : " refused"));
    std::function<void()> hook;
    {
      std::lock_guard g(m_);
      // Taking the hook out as it is read makes it run once, even if it leads to another
      // registration itself.
      hook = std::exchange(during_register, nullptr);
    }
    // Called with m_ released: a hook that causes a register or unregister comes back to note(),
    // and locking the same std::mutex twice on one thread would hang.
    if (hook) hook();
    return id;
  }
  void unregister(std::uint64_t id) override {
    note("unregister " + std::to_string(id));
    fake->unregister(id);
  }
  // Searches are not noted; tests ask the double's searches() for those still open.
  Result<std::unique_ptr<mdns::Browse>> browse(const std::string& type) override { return fake->browse(type); }

  // Returns a copy, so a test can keep the list from one moment and compare it with a later one.
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  // There is one slot: a second hook set before the next registration replaces the first.
  void run_during_next_register(std::function<void()> hook) {
    std::lock_guard g(m_);
    during_register = std::move(hook);
  }

 private:
  void note(std::string line) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(line));
  }
  // Guards both the call list and the hook; mutable because calls() is const.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::function<void()> during_register;
};

// A random source that gives no bytes, for the refusal that comes when no random host name can be
// made.
class FailingRandom final : public live::RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override { return fail(live::randomness_error); }
};

// The live page commands and the announcement commands over one registry. With `real`, the
// system's addresses and the real responder; otherwise fixed addresses and the double.
struct AdWorld {
  test::TempFolder dir;
  Runtime runtime{RuntimeLimits{2, 8}};
  std::shared_ptr<RecordingMdns> mdns = std::make_shared<RecordingMdns>();
  // Held by the callbacks that options() installs, and by a test while it changes lan.
  std::mutex m;
  // What the registry is told the machine's addresses are. Clearing it takes the machine offline.
  std::vector<std::string> lan = {"10.0.0.7", "192.168.1.5"};
  // Counts only successful makings, so it stays the same after a refused one.
  int made = 0;             // responders made
  std::string refuse_make;  // non-empty: the next making fails with this text
  FailingRandom failing;
  // Declared after the members its callbacks use: members are built in this order and destroyed in
  // reverse, so the registry does not outlive the address list, the mutex or the double.
  LiveRegistry registry;
  LivePageCommands pages;
  LiveAdCommands ads;
  CommandTable table{runtime};

  // options() is called while the object is still being built. That works because it only stores
  // `this` in callbacks and reads no member declared after the registry.
  explicit AdWorld(bool suite = true, bool real = false)
      : registry(runtime, (dir / "site").string(), suite, options(real)),
        pages{registry, "https://site.example"},
        ads{registry} {
    dir.write("site/index.html", "<p>site</p>");
    table.add(live_page_commands(pages));
    table.add(live_ad_commands(ads));
  }
  // The runtime stops here, in the body, while the registry, the commands and the table it serves
  // still exist; the members go only afterwards.
  ~AdWorld() {
    runtime.stop();
    live::net::stop_live_servers();
  }

  LiveRegistryOptions options(bool real) {
    // An hour of stop delay is far longer than these tests run, so a session that ends here ends
    // through something the test did.
    auto o = quick_options(std::chrono::hours(1));
    if (real) {
      // Takes away the fixed addresses that quick_options filled in; the responder option is left
      // at its default as well.
      o.lan_addresses = nullptr;
      return o;
    }
    o.lan_addresses = [this] {
      std::lock_guard g(m);
      return lan;
    };
    o.make_responder = [this]() -> Result<std::shared_ptr<mdns::Mdns>> {
      std::lock_guard g(m);
      // The text is emptied as it is used, so just one making fails and the next call can succeed.
      if (!refuse_make.empty()) return fail(std::exchange(refuse_make, ""));
      ++made;
      // The same double is handed out each time, so its registrations and call list would carry on
      // if a responder were made again.
      return std::shared_ptr<mdns::Mdns>(mdns);
    };
    return o;
  }

  // Returns without waiting, which lets a test announce instances while a search is running or run
  // several searches at once.
  RecordedReply start(const std::string& name, const std::string& window, Json args) {
    auto [answer, reply] = recorded_answer();
    CommandCall c;
    c.name = name;
    c.window = window;
    c.payload = Json{{"args", std::move(args)}, {"view", "v1"}};
    c.answer = answer;
    table.dispatch(std::move(c));
    return reply;
  }
  std::string call(const std::string& name, const std::string& window, Json args) {
    // Waits up to two minutes. The result is the JSON text or the error text, so "null" is a
    // success and a refusal is compared the same way.
    auto reply = start(name, window, std::move(args));
    reply.wait_for(120000);
    return reply.text();
  }
  std::string advertise(Json args, const std::string& window = host) {
    return call("kl_live_advertise", window, std::move(args));
  }
  std::string unadvertise(Json args, const std::string& window = host) {
    return call("kl_live_unadvertise", window, std::move(args));
  }
  // The window's local transport, which starts its session.
  std::uint64_t open_session(const std::string& window = host) {
    auto [answer, reply] = recorded_answer();
    CommandCall c;
    c.name = "kl_live_open";
    c.window = window;
    c.payload = Json{{"args", {{"kind", "local"}}}};
    c.answer = answer;
    table.dispatch(std::move(c));
    reply.wait_for(120000);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. A failed open gives id 0.
    EXPECT_EQ(reply.kind(), RecordedReply::Kind::json) << reply.text();
    return reply.kind() == RecordedReply::Kind::json ? reply.json().get<std::uint64_t>() : 0;
  }
  // The answer is waited for but not checked; tests look at what the close did to the session and
  // its announcements.
  void close(std::uint64_t id, const std::string& window = host) {
    auto [answer, reply] = recorded_answer();
    CommandCall c;
    c.name = "kl_live_close";
    c.window = window;
    c.payload = Json{{"id", id}};
    c.answer = answer;
    table.dispatch(std::move(c));
    reply.wait_for(120000);
  }
  // What is registered at this moment, where calls() is the history. The id after the name shows
  // which registration of a name is the one left.
  std::vector<std::string> registered_names() const {
    std::vector<std::string> out;
    for (const auto& [id, s] : mdns->fake->registered()) out.push_back(s.full_name() + " " + std::to_string(id));
    return out;
  }
};

// The order shown is: suite, window, tag or room, session, app, network address, randomness,
// making the responder, registering. Several rows are wrong in two ways at once, and the answer
// tells which check came first: "main" with the tag "abc" is refused for its window, not its tag.
TEST(LiveAds, RefusalsComeInTheirOrderBeforeAnyAnnouncement) {
  AdWorld w;
  struct Row {
    const char* command;
    const char* window;
    // An object by field name or an array by position. The positions are tag, room, app, so the 7
    // in the array row lands on app and null leaves the room out.
    Json args;
    const char* answer;
  } before_session[] = {
      {"kl_live_advertise", "main", {{"tag", "ab"}}, "not_allowed: app windows only"},
      {"kl_live_unadvertise", "main", {{"tag", "ab"}}, "not_allowed: app windows only"},
      {"kl_live_advertise", "main", {{"tag", "abc"}}, "not_allowed: app windows only"},
      {"kl_live_browse", "popup-1", {{"tag", "ab"}}, "not_allowed: app windows only"},
      {"kl_live_advertise", host.c_str(), {{"tag", "abc"}}, "bad tag"},
      {"kl_live_advertise", host.c_str(), {{"tag", "ABCDEFGI"}}, "bad tag"},
      {"kl_live_advertise", host.c_str(), Json::object(), "bad tag"},
      {"kl_live_advertise", host.c_str(), {{"room", "abcdefg"}}, "bad room"},
      {"kl_live_advertise", host.c_str(), {{"tag", "ab"}, {"room", ""}}, "bad room"},
      {"kl_live_unadvertise", host.c_str(), {{"tag", "a"}}, "bad tag"},
      {"kl_live_browse", "main", {{"room", "abc"}}, "bad room"},
      {"kl_live_advertise", host.c_str(), {{"tag", "ab"}}, "error: no session in this window"},
      {"kl_live_advertise", host.c_str(), {{"tag", "ab"}, {"app", "brenmoor"}}, "error: no session in this window"},
      {"kl_live_unadvertise", host.c_str(), {{"tag", "ab"}}, "null"},
      {"kl_live_advertise",
       host.c_str(),
       {{"tag", 5}},
       "invalid args `args` for command `kl_live_advertise`: invalid type: integer `5`, expected a string"},
      {"kl_live_advertise", host.c_str(), Json::array({"ab", nullptr, 7}),
       "invalid args `args` for command `kl_live_advertise`: invalid type: integer `7`, expected a string"},
      {"kl_live_browse",
       "main",
       {{"tag", "ab"}, {"ms", -1}},
       "invalid args `args` for command `kl_live_browse`: invalid type: integer `-1`, expected u64"},
      {"kl_live_browse", "main", "ab",
       "invalid args `args` for command `kl_live_browse`: invalid type: string \"ab\", expected struct AdArgs"},
  };
  // One world serves all the rows, since each is either refused or has nothing to withdraw and so
  // leaves no trace for the next. An empty room counts as given: it is refused even beside a good
  // tag.
  for (const auto& r : before_session) EXPECT_EQ(w.call(r.command, r.window, r.args), r.answer) << r.args.dump();
  EXPECT_EQ(w.made, 0) << "no refusal and no unadvertise of nothing makes a responder";

  // The window "main" and the tag "abc" would both be refused by later checks, so "off" here shows
  // that the suite check comes before them.
  AdWorld off(false);
  for (const char* command : {"kl_live_advertise", "kl_live_unadvertise", "kl_live_browse"})
    for (const char* window : {"main", host.c_str()})
      EXPECT_EQ(off.call(command, window, {{"tag", "abc"}}), "off: not the suite") << command << " " << window;

  // From here on the window has a session, so the checks behind "no session" can be reached.
  w.open_session();
  EXPECT_EQ(w.advertise({{"tag", "a"}, {"app", "brenmoor"}}), "bad tag");
  EXPECT_EQ(w.advertise({{"tag", "ab"}, {"app", "brenmoor"}}), "not_allowed: another app");
  // App names are compared with case, unlike tags: "Korvelin" is another app than "korvelin".
  EXPECT_EQ(w.advertise({{"tag", "ab"}, {"app", "Korvelin"}}), "not_allowed: another app");
  {
    std::lock_guard g(w.m);
    w.lan.clear();
  }
  // Wrong app and no address together: the app is checked first. The next call, without an app,
  // gets as far as the address.
  EXPECT_EQ(w.advertise({{"tag", "ab"}, {"app", "brenmoor"}}), "not_allowed: another app");
  EXPECT_EQ(w.advertise({{"tag", "ab"}}), "offline: no network address");
  {
    std::lock_guard g(w.m);
    w.lan = {"10.0.0.7"};
  }
  // A second set of announcement commands over the same registry, so it sees the session already
  // open and differs only in its random source.
  LiveAdCommands no_random{w.registry, w.failing};
  CommandTable random_table{w.runtime};
  random_table.add(live_ad_commands(no_random));
  {
    auto [answer, reply] = recorded_answer();
    random_table.dispatch(CommandCall{"kl_live_advertise", host, Json{{"args", {{"tag", "ab"}}}}, {}, answer});
    reply.wait_for(120000);
    EXPECT_EQ(reply.text(), "os randomness");
  }
  // The failed randomness did not make a responder either, so the random part is drawn before the
  // responder is asked for.
  EXPECT_EQ(w.made, 0);
  EXPECT_TRUE(w.mdns->calls().empty()) << "nothing reached the responder";

  // A responder that cannot be made is tried again by the next call.
  w.refuse_make = "cannot bind port 5353: in use";
  EXPECT_EQ(w.advertise({{"tag", "ab"}}), "mdns: cannot bind port 5353: in use");
  // Unlike refuse_make, this refusal stays until it is cleared. The call below makes the responder
  // and then fails at registering.
  w.mdns->fake->refuse_register = "too many registrations";
  EXPECT_EQ(w.advertise({{"tag", "ab"}}), "mdns: too many registrations");
  w.mdns->fake->refuse_register.clear();
  // One, although two calls failed: the first never got a responder, the second made one and kept
  // it despite the refused registration.
  EXPECT_EQ(w.made, 1);
  EXPECT_EQ(w.advertise({{"tag", "ab"}, {"app", "korvelin"}}), "null");
  EXPECT_EQ(w.made, 1) << "the responder is kept";
  // The refused registration left no name behind: unadvertising withdraws the one that took.
  EXPECT_EQ(w.unadvertise({{"tag", "ab"}}), "null");
  // The successful registration has id 1, so the refused one used up no id, and there is exactly
  // one withdrawal.
  EXPECT_EQ(w.mdns->calls(), (std::vector<std::string>{"register AB._klstudio._tcp.local. refused",
                                                       "register AB._klstudio._tcp.local. 1", "unregister 1"}));
}

// Follows one session through its ids: "ab" takes 1 and then 2 when announced again, the room
// takes 3 and "q7" takes 4. Each withdrawal in the call list can be matched to its registration by
// these numbers.
TEST(LiveAds, AnnouncesTheSessionAndKeepsOneRegistrationPerName) {
  AdWorld w;
  const auto local = w.open_session();
  const auto port = w.registry.session_info_of(host).port;
  ASSERT_NE(port, 0);

  // An empty app is treated as not given, so it is not refused as another app.
  EXPECT_EQ(w.advertise({{"tag", "ab"}, {"app", ""}}), "null");
  auto registered = w.mdns->fake->registered();
  ASSERT_EQ(registered.size(), 1u);
  const auto first = registered.begin()->second;
  EXPECT_EQ(mdns::name_text(first.type), "_klstudio._tcp.local.");
  EXPECT_EQ(first.full_name(), "AB._klstudio._tcp.local.");
  const auto host_name = mdns::name_text(first.host);
  // The eight hex digits are drawn anew for each registration, which is why the pattern is checked
  // here and a difference further down.
  EXPECT_THAT(host_name, testing::MatchesRegex("klstudio-[0-9a-f]{8}\\.local\\."));
  std::vector<std::string> addresses;
  for (const auto& a : first.addresses) addresses.push_back(a.text());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.7", "192.168.1.5"}));
  EXPECT_EQ(first.port, port);
  EXPECT_EQ(first.txt, (std::vector<mdns::TxtEntry>{{"app", "korvelin"}})) << "the session's app, not the page's";

  // Again, as an array and in lower case: registered anew under a new host name, the old
  // registration of this session withdrawn.
  EXPECT_EQ(w.advertise(Json::array({"Ab", nullptr, "korvelin"})), "null");
  registered = w.mdns->fake->registered();
  ASSERT_EQ(registered.size(), 1u);
  // Id 2 is what remains of the two registrations.
  EXPECT_EQ(registered.begin()->first, 2u);
  EXPECT_NE(mdns::name_text(registered.begin()->second.host), host_name);

  // With both given the room decides: its derived name is registered, and "zz" is not announced,
  // as the unadvertise below confirms.
  EXPECT_EQ(w.advertise({{"room", "abcdefgh"}, {"tag", "zz"}}), "null");
  EXPECT_EQ(w.registered_names(),
            (std::vector<std::string>{"AB._klstudio._tcp.local. 2", "0DSMXNRW._klstudio._tcp.local. 3"}));
  const auto calls = w.mdns->calls();
  // The new registration is made before the old one is withdrawn, so the name stays announced
  // throughout the change.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"register AB._klstudio._tcp.local. 1", "register AB._klstudio._tcp.local. 2",
                                      "unregister 1", "register 0DSMXNRW._klstudio._tcp.local. 3"}));

  // Withdrawing a tag never announced, or by another window, sends nothing.
  EXPECT_EQ(w.unadvertise({{"tag", "zz"}}), "null");
  // The name is registered, but by another window's session; a window can withdraw only what its
  // own session announced.
  EXPECT_EQ(w.unadvertise({{"tag", "ab"}}, "app-korvelin-2"), "null");
  EXPECT_EQ(w.mdns->calls(), calls);

  EXPECT_EQ(w.unadvertise({{"tag", "ab"}}), "null");
  // "ab" and "AB" are the same name, so this one is already gone and only one unregister is added
  // to the list.
  EXPECT_EQ(w.unadvertise({{"tag", "AB"}}), "null");
  EXPECT_EQ(w.registered_names(), (std::vector<std::string>{"0DSMXNRW._klstudio._tcp.local. 3"}));
  EXPECT_EQ(w.mdns->calls().size(), calls.size() + 1) << "the second unadvertise found nothing to withdraw";

  // The session ends with its local transport: every announcement left goes with it.
  EXPECT_EQ(w.advertise({{"tag", "q7"}}), "null");
  w.close(local);
  EXPECT_FALSE(w.registry.session_info_of(host).running);
  EXPECT_TRUE(w.registered_names().empty());
  const auto after = w.mdns->calls();
  // Only the last two calls matter here: the room's registration and then the one for "q7".
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"unregister 3", "unregister 4"}))
      << "in list order";
}

TEST(LiveAds, DestroyedWindowWithdrawsItsAnnouncements) {
  AdWorld w;
  w.open_session();
  // Both windows announce the same name, as ids 1 and 2. Withdrawing by name instead of by session
  // would take both away.
  w.open_session("app-korvelin-2");
  EXPECT_EQ(w.advertise({{"tag", "ab"}}), "null");
  EXPECT_EQ(w.advertise({{"tag", "ab"}}, "app-korvelin-2"), "null");
  w.registry.on_window_destroyed(host);
  EXPECT_EQ(w.registered_names(), (std::vector<std::string>{"AB._klstudio._tcp.local. 2"}))
      << "another window's announcement of the same name stays";
}

// The session ends after the responder has accepted the registration but before the command has
// its id. Ending the session cannot withdraw what is not yet on its list, so the command has to
// look again once registering returns and withdraw it itself.
TEST(LiveAds, AnnouncementOfASessionThatEndedMeanwhileIsWithdrawn) {
  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "a new session took its place" : "no session left");
    AdWorld w;
    w.open_session();
    w.mdns->run_during_next_register([&] {
      w.registry.stop_window_session(host);
      // Here the window has a running session again, so asking whether one is running is not
      // enough; the command must see that it is not the same session. Opening from inside the
      // registration also means that registering must not hold a lock that opening needs.
      if (new_session) w.open_session();
    });
    // The page still gets "null": the announcement was made, and its withdrawal is not reported as
    // an error.
    EXPECT_EQ(w.advertise({{"tag", "ab"}}), "null");
    EXPECT_EQ(w.mdns->calls(), (std::vector<std::string>{"register AB._klstudio._tcp.local. 1", "unregister 1"}));
    EXPECT_TRUE(w.registered_names().empty());
    if (new_session) {
      EXPECT_TRUE(w.registry.session_info_of(host).running);
      w.registry.stop_window_session(host);
      // Stopping the new session adds no second "unregister 1", so the late registration was not
      // put on its list.
      EXPECT_EQ(w.mdns->calls().size(), 2u) << "the new session's list holds nothing";
    }
  }
}

// An instance as another host would announce it. The addresses must be valid literals, as the
// parse result is used unchecked; without an app there is no TXT entry at all.
mdns::ResolvedService instance(const std::string& full_name, const std::string& host_name,
                               std::vector<const char*> addresses, std::uint16_t port, std::optional<std::string> app) {
  mdns::ResolvedService s;
  s.full_name = full_name;
  // The label before the first dot: "AB._klstudio._tcp.local." gives "AB".
  s.instance = full_name.substr(0, full_name.find('.'));
  s.host = host_name;
  s.port = port;
  for (auto a : addresses) s.addresses.push_back(*net::IpAddress::parse(a));
  if (app) s.txt.push_back({"app", *app});
  return s;
}

const std::string type(live_service_type);

TEST(LiveAds, BrowseAnswersTheFirstMatchingInstanceWithUsableAddresses) {
  AdWorld w;
  auto& fake = *w.mdns->fake;
  // Three instances that must not be answered: the right name with only a link-local IPv6 address,
  // another name, and the right name under another service type.
  fake.announce(type, instance("AB._klstudio._tcp.local.", "link.local.", {"fe80::1"}, 4000, "korvelin"));
  fake.announce(type, instance("AC._klstudio._tcp.local.", "other.local.", {"10.0.0.9"}, 4001, "korvelin"));
  fake.announce("_klrender._tcp.local.", instance("AB._klrender._tcp.local.", "node.local.", {"10.0.0.8"}, 4002, "x"));
  auto reply = w.start("kl_live_browse", "main", {{"tag", "ab"}, {"ms", 5000u}});
  // Waits for the search to be open, so the 300 ms below are spent listening and not starting up.
  ASSERT_TRUE(eventually([&] { return fake.searches().size() == 1; }));
  EXPECT_FALSE(reply.wait_for(300)) << "an instance reachable only by link-local IPv6 is not answered";
  fake.announce(type,
                instance("ab._KLSTUDIO._tcp.local.", "two.local.",
                         {"192.168.1.20", "10.0.0.5", "169.254.3.3", "2001:db8::1", "fe80::1"}, 4003, "korvelin"));
  // A second match, which must not appear: the answer holds the addresses of one instance only.
  fake.announce(type, instance("AB._klstudio._tcp.local.", "three.local.", {"10.0.0.6"}, 4004, "korvelin"));
  ASSERT_TRUE(reply.wait_for(60000));
  EXPECT_EQ(reply.text(), R"([{"addr":"10.0.0.5","port":4003,"app":"korvelin"},)"
                          R"({"addr":"192.168.1.20","port":4003,"app":"korvelin"},)"
                          R"({"addr":"169.254.3.3","port":4003,"app":"korvelin"},)"
                          R"({"addr":"2001:db8::1","port":4003,"app":"korvelin"}])");
  EXPECT_TRUE(fake.searches().empty()) << "the search is stopped before the answer";

  // A room's tag; an instance without the TXT app; nothing found is an empty array.
  fake.announce(type, instance("0DSMXNRW._klstudio._tcp.local.", "r.local.", {"10.0.0.4"}, 4005, std::nullopt));
  // This instance was announced before the search began and is still found. The room in capitals
  // leads to the same name as "abcdefgh" does in the announcing tests.
  EXPECT_EQ(w.call("kl_live_browse", host, {{"room", "ABCDEFGH"}, {"ms", 2000u}}),
            R"([{"addr":"10.0.0.4","port":4005,"app":""}])");
  EXPECT_EQ(w.call("kl_live_browse", "main", {{"tag", "zz"}, {"ms", 0u}}), "[]");
  EXPECT_TRUE(fake.searches().empty());

  fake.refuse_browse = "too many searches";
  // A refused search gets the same "mdns: " prefix as a refused registration.
  EXPECT_EQ(w.call("kl_live_browse", "main", {{"tag", "zz"}}), "mdns: too many searches");
}

TEST(LiveAds, BrowseListensForTheWindowItWasGiven) {
  // Four searches at once; instances come 0.4 s and 1.8 s after they all began. A window of
  // 100 ms (ms 0) misses the first, the default 1.5 s finds it but misses the second, 5 s
  // (ms 99999) finds the second. Each wrong window would flip one answer.
  AdWorld w;
  auto& fake = *w.mdns->fake;
  auto zero = w.start("kl_live_browse", "main", {{"tag", "b0"}, {"ms", 0u}});
  auto early = w.start("kl_live_browse", "main", {{"tag", "b1"}});
  // An array with the tag alone also leaves the window out, so this search and the one before both
  // use the default.
  auto late = w.start("kl_live_browse", "main", Json::array({"b2"}));
  auto longest = w.start("kl_live_browse", "main", {{"tag", "b3"}, {"ms", 99999u}});
  // The first search lasts only 100 ms and may be over before the last one opens. Its finished
  // reply then counts as 1 in place of its open search, so the sum still reaches four.
  ASSERT_TRUE(eventually([&] { return fake.searches().size() + zero.wait_for(0) == 4; }));
  std::this_thread::sleep_for(milliseconds(400));
  fake.announce(type, instance("B0._klstudio._tcp.local.", "h.local.", {"10.0.0.1"}, 1, "a"));
  fake.announce(type, instance("B1._klstudio._tcp.local.", "h.local.", {"10.0.0.1"}, 1, "a"));
  // 1.4 s on top of the 0.4 s above puts these instances at 1.8 s: past the default window by 0.3
  // s and well inside the longest one.
  std::this_thread::sleep_for(milliseconds(1400));
  fake.announce(type, instance("B2._klstudio._tcp.local.", "h.local.", {"10.0.0.1"}, 1, "a"));
  fake.announce(type, instance("B3._klstudio._tcp.local.", "h.local.", {"10.0.0.1"}, 1, "a"));
  const std::string found = R"([{"addr":"10.0.0.1","port":1,"app":"a"}])";
  for (auto* r : {&zero, &early, &late, &longest}) ASSERT_TRUE(r->wait_for(60000));
  EXPECT_EQ(zero.text(), "[]");
  EXPECT_EQ(early.text(), found);
  EXPECT_EQ(late.text(), "[]");
  EXPECT_EQ(longest.text(), found);
}

// Against another host's mDNS stack. This program runs again in namespaces of its own (the
// real responder exists only there); the other host is a second namespace over a veth pair.

const std::string peer_script = "/usr/bin/python3 " + source_path("tests/unit/platform/mdns_peer.py");

// The watcher's JSON line for `name`, or null.
Json resolved_line(const std::string& path, const std::string& name) {
  // Reads the whole log again on each call, as the watcher keeps writing to it, and takes the
  // first line that fits. The space after the colon in the search text is how Python's json module
  // writes by default.
  std::stringstream lines(test::read_text(path));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{") && line.find("\"name\": \"" + name + "\"") != std::string::npos)
      return Json::parse(line, nullptr, false);
  // Null means "not seen yet", which lets a caller poll until the line appears.
  return nullptr;
}

// Runs in a namespace whose only interface is loopback. The session opens, but a loopback address
// is no use to another host and does not count as a network address.
void only_loopback_is_offline() {
  AdWorld w(true, true);
  w.open_session();
  EXPECT_EQ(w.advertise({{"tag", "ab"}}), "offline: no network address");
}

void another_host_resolves_the_announcement_and_sees_it_withdrawn() {
  // The first address is this side of the link, the second the other host's.
  test::LinkedNamespace other("10.79.0.1/24", "10.79.0.2/24");
  ASSERT_TRUE(other.ready());
  test::TempFolder dir;
  const auto log = (dir / "watch.txt").string();
  Peer watcher(other.there(peer_script + " watch 10.79.0.2 _klstudio._tcp.local. > " + log));
  // Announcing starts only once the watcher says it is listening, so it cannot miss the first
  // announcement.
  ASSERT_TRUE(eventually([&] { return test::has_line(log, "watching"); })) << test::read_text(log);

  AdWorld w(true, true);
  const auto local = w.open_session();
  const auto port = w.registry.session_info_of(host).port;
  ASSERT_EQ(w.advertise({{"tag", "ab"}, {"app", "korvelin"}}), "null");
  ASSERT_EQ(w.advertise({{"room", "abcdefgh"}}), "null");
  for (const char* name : {"AB._klstudio._tcp.local.", "0DSMXNRW._klstudio._tcp.local."}) {
    ASSERT_TRUE(eventually([&] { return !resolved_line(log, name).is_null(); })) << test::read_text(log);
    auto seen = resolved_line(log, name);
    EXPECT_EQ(seen["type"], "_klstudio._tcp.local.");
    // The linked address alone: loopback, though up, is not announced.
    EXPECT_EQ(seen["addresses"], Json::array({"10.79.0.1"}));
    EXPECT_EQ(seen["port"], port);
    EXPECT_EQ(seen["properties"], Json({{"app", "korvelin"}}));
    const auto server = seen["server"].get<std::string>();
    EXPECT_THAT(server, testing::MatchesRegex("klstudio-[0-9a-f]{8}\\.local\\."));
  }

  // Two ways to withdraw, each seen from the other host: by name here, and further down by closing
  // the local transport, which ends the session.
  EXPECT_EQ(w.unadvertise({{"tag", "ab"}}), "null");
  EXPECT_TRUE(eventually([&] { return test::has_line(log, "removed AB._klstudio._tcp.local."); }))
      << test::read_text(log);
  w.close(local);
  EXPECT_TRUE(eventually([&] { return test::has_line(log, "removed 0DSMXNRW._klstudio._tcp.local."); }))
      << test::read_text(log);
}

void the_browse_finds_what_another_host_announces_in_lower_case() {
  test::LinkedNamespace other("10.79.0.1/24", "10.79.0.2/24");
  ASSERT_TRUE(other.ready());
  test::TempFolder dir;
  const auto log = (dir / "announce.txt").string();
  // Passed to the shell in single quotes below, so this text must not contain one.
  const std::string services = R"([
    {"type": "_klstudio._tcp.local.", "name": "ab._klstudio._tcp.local.", "server": "lower.local.",
     "addresses": ["10.79.0.2"], "port": 5001, "properties": {"app": "korvelin"}}])";
  Peer announcer(other.there(peer_script + " announce 10.79.0.2 '" + services + "' > " + log));
  ASSERT_TRUE(eventually([&] { return test::has_line(log, "ready"); })) << test::read_text(log);

  AdWorld w(true, true);
  // The tag is in capitals and the announced name in lower case. The search ends at the first
  // match, so the 5 s are an upper limit and not the time this takes.
  EXPECT_EQ(w.call("kl_live_browse", "main", {{"tag", "AB"}, {"ms", 5000u}}),
            R"([{"addr":"10.79.0.2","port":5001,"app":"korvelin"}])");
}

// Runs as the program starts, before main, so the cases are registered by the time the tests are
// run. In an ordinary run the variable is not set and nothing is registered.
const bool live_ads_namespace_child = [] {
  if (!std::getenv("KL_LIVE_ADS_NETNS")) return false;
  // A new network namespace starts with loopback down. Status 4 ends the child at once if it
  // cannot be brought up, and the parent then misses the "exit 0" it looks for.
  if (std::system("ip link set lo up") != 0) _exit(4);
  test::register_namespace_cases("LiveAdsNamespace", {{"OnlyLoopbackIsOffline", only_loopback_is_offline},
                                                      {"AnotherHostResolvesTheAnnouncementAndSeesItWithdrawn",
                                                       another_host_resolves_the_announcement_and_sees_it_withdrawn},
                                                      {"TheBrowseFindsWhatAnotherHostAnnouncesInLowerCase",
                                                       the_browse_finds_what_another_host_announces_in_lower_case}});
  return true;
}();

TEST(LiveAds, AgainstAnotherHostInNamespacesOfTheirOwn) {
  // Tries to make a namespace for a command that does nothing; where that is not permitted, the
  // test is skipped instead of failing.
  if (std::system("unshare --net true") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
  test::TempFolder dir;
  const auto out = test::run_in_own_namespaces("KL_LIVE_ADS_NETNS", dir.str(), "LiveAdsNamespace");
  // The number is that of the cases registered above and has to change with them; it also catches
  // a child that ran none.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests."), std::string::npos) << out;
  // Checked as well as the passed tests, since a process can still fail after its last test, while
  // shutting down.
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kl
