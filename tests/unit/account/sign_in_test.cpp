// The device-code sign-in against the website stand-in, polling on the test clock.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/website.hpp"
#include "account_fixture.hpp"
#include "support/hostile_files.hpp"

using namespace kltest;

namespace {

// Takes the sign-in from the request for a code to its final status, then covers the profile, the
// sign-out, the device page and the pushes to the windows. A test scripts the website's routes
// first, since sign_in asks for the code before it returns; the polling goes on afterwards and
// settled() gives the status it ends in. The fake clock records each wait, so the polling schedule
// is compared number by number without real time passing. Where a test checks that something was
// not sent, it first lets the poll end, by settled() or stop().
const char* const expired = "The code ran out before it was approved. Ask for a new one.";

// The status is a parameter because a 429 with this code must still count as pending, not as a
// reason to slow down.
json pending(int status = 400) { return AccountWorld::answer(status, {{"code", "authorization_pending"}}); }
json token_answer(const char* token = "kvl_fresh") {
  return AccountWorld::answer(200, {{"data", {{"access_token", token}}}});
}

struct PollCase {
  const char* why;
  json data;    // the device-code answer's data
  // The last answer repeats when the polls outnumber the list, so a single pending() stands for a
  // website that stays undecided.
  json tokens;  // the token route's answers, in turn
  // Seconds in order, beginning with the wait before the first poll: a token on the first poll
  // still takes one wait.
  std::vector<std::uint64_t> waits;
  // An empty reason or message stands for one that is absent from the status.
  std::string state, reason, message;
};

TEST(AccountPolling, EachWebsiteAnswerLeadsWhereItShould) {
  const json code = {{"device_code", "dev-1"}, {"user_code", "AB-12"}, {"verification_uri", "v"}};
  auto with = [&](json extra) {
    json d = code;
    // with({}) passes a null, not an empty object, and update() throws on anything but an object.
    if (extra.is_object()) d.update(extra);
    return d;
  };
  // The waits show the interval's rules. A slow_down naming 2 at 10 s still lengthens the wait, to
  // 11; without a number it adds 5, giving 15, as does a 429 with another code, 5 to 10. An
  // interval of 0 becomes 1, while 2.5 and -1 fall back to 5. The last wait is cut to the time
  // left: 12 s at every 5 is 5, 5, 2, and a huge interval with 600 s left is one wait of 600. A
  // huge expires_in must not wrap round into a deadline already past.
  const PollCase cases[] = {
      {"pending answers, then a token",
       with({{"interval", 5}}),
       json::array({pending(), pending(), token_answer()}),
       {5, 5, 5},
       "signed_in",
       "",
       ""},
      {"slow_down with interval 2 at 10 s gives 11",
       with({{"interval", 10}}),
       json::array({AccountWorld::answer(400, {{"code", "slow_down"}, {"interval", 2}}), token_answer()}),
       {10, 11},
       "signed_in",
       "",
       ""},
      {"slow_down without interval at 10 s gives 15",
       with({{"interval", 10}}),
       json::array({AccountWorld::answer(400, {{"code", "slow_down"}}), token_answer()}),
       {10, 15},
       "signed_in",
       "",
       ""},
      {"429 authorization_pending keeps the interval",
       with({{"interval", 5}}),
       json::array({pending(429), token_answer()}),
       {5, 5},
       "signed_in",
       "",
       ""},
      {"429 with another code adds 5",
       with({{"interval", 5}}),
       json::array({AccountWorld::answer(429, {{"code", "rate_limited"}}), token_answer()}),
       {5, 10},
       "signed_in",
       "",
       ""},
      {"denied",
       with({}),
       json::array({AccountWorld::answer(400, {{"code", "access_denied"}})}),
       {5},
       "signed_out",
       "denied",
       "The sign-in was turned down on the website."},
      {"the website's expired_token",
       with({}),
       json::array({AccountWorld::answer(400, {{"code", "expired_token"}})}),
       {5},
       "signed_out",
       "expired",
       expired},
      {"the shell's own deadline: no wait past it",
       with({{"expires_in", 12}}),
       json::array({pending()}),
       {5, 5, 2},
       "signed_out",
       "expired",
       expired},
      {"200 without a token",
       with({}),
       json::array({AccountWorld::answer(200, {{"data", {{"other", 1}}}})}),
       {5},
       "signed_out",
       "error",
       "The website's answer had no token."},
      {"codes are read only from answers other than 200",
       with({}),
       json::array({AccountWorld::answer(200, {{"code", "access_denied"}})}),
       {5},
       "signed_out",
       "error",
       "The website's answer had no token."},
      {"an unknown answer with the website's message",
       with({}),
       json::array({AccountWorld::answer(500, {{"message", "Down for repairs"}})}),
       {5},
       "signed_out",
       "error",
       "Down for repairs"},
      {"an unknown answer without one",
       with({}),
       json::array({AccountWorld::answer(500, "x")}),
       {5},
       "signed_out",
       "error",
       "The sign-in did not work. Try again."},
      {"interval 0 polls every second",
       with({{"interval", 0}}),
       json::array({token_answer()}),
       {1},
       "signed_in",
       "",
       ""},
      {"interval 2.5 polls every 5 seconds",
       with({{"interval", 2.5}}),
       json::array({token_answer()}),
       {5},
       "signed_in",
       "",
       ""},
      {"interval -1 polls every 5 seconds",
       with({{"interval", -1}}),
       json::array({token_answer()}),
       {5},
       "signed_in",
       "",
       ""},
      {"a huge expires_in saturates the deadline",
       with({{"expires_in", UINT64_MAX}}),
       json::array({token_answer()}),
       {5},
       "signed_in",
       "",
       ""},
      {"a huge interval waits only until the deadline",
       with({{"interval", UINT64_MAX}, {"expires_in", 600}}),
       json::array({pending()}),
       {600},
       "signed_out",
       "expired",
       expired},
  };
  for (const auto& c : cases) {
    // A fresh world for each row, so that recorded waits, the stored token and the website's place
    // in its answers do not carry over.
    AccountWorld w;
    w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code(c.data)},
                   {"POST /api/v1/device/token", c.tokens},
                   {"GET /api/v1/me", AccountWorld::me("Ana", "ana@example.com")}});
    // Returns with the waiting status while the polling is still to come, so an error here means
    // that no code was had.
    auto waiting = kl::sign_in(*w.account);
    ASSERT_TRUE(waiting) << c.why << ": " << waiting.error();
    auto end = w.settled();
    EXPECT_EQ(end.state, c.state) << c.why;
    EXPECT_EQ(end.reason.value_or(""), c.reason) << c.why;
    EXPECT_EQ(end.message.value_or(""), c.message) << c.why;
    // Compares the whole list, so one wait too many fails as surely as a wrong length.
    EXPECT_EQ(w.clock.waits(), c.waits) << c.why;
    if (c.state == "signed_in") {
      EXPECT_EQ(w.fake_store.secret(service, "127.0.0.1").value_or(""), "kvl_fresh") << c.why;
      // Compared as text, which fixes the order of the fields and that absent ones are written as
      // null. The user's keys come out sorted, email before name.
      EXPECT_EQ(kl::status_json(end),
                R"({"state":"signed_in","user":{"email":"ana@example.com","name":"Ana"},"code":null,)"
                R"("verificationUri":null,"expiresAt":null,"reason":null,"message":null})")
          << c.why;
    }
    // The poll sends the device code alone; the user code and the address stay out of it.
    for (auto& r : w.requests("/api/v1/device/token")) EXPECT_EQ(r["body"], R"({"device_code":"dev-1"})") << c.why;
  }
}

TEST(AccountPolling, AMinimalCodeAnswerWaitsTenMinutesEveryFiveSeconds) {
  AccountWorld w;
  // A fixed wall time makes expiresAt exact: 1,700,000,000 plus the default 600 s is
  // 1,700,000,600.
  w.clock.set_wall(1'700'000'000);
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "x"}})},
                 {"POST /api/v1/device/token", json::array({pending()})}});
  auto waiting = kl::sign_in(*w.account);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(kl::status_json(*waiting), R"({"state":"waiting","user":null,"code":null,"verificationUri":null,)"
                                       R"("expiresAt":1700000600,"reason":null,"message":null})");
  EXPECT_EQ(w.settled().reason.value_or(""), "expired");
  // Without expires_in and interval the defaults are 600 s and 5 s, and 600 / 5 gives 120 waits.
  EXPECT_EQ(w.clock.waits(), std::vector<std::uint64_t>(120, 5));
  auto asked = w.requests("/api/v1/device/code");
  ASSERT_EQ(asked.size(), 1u);
  // The delimiter j is needed because the text itself holds a bracket followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(asked[0]["body"], R"j({"client_name":"Korvelin Studio (test-pc)","platform":"linux"})j");
  EXPECT_EQ(asked[0]["headers"]["user-agent"], "Korvelin-desktop/0.11.0");
}

TEST(AccountPolling, OneRealTimeRunWithIntervalOne) {
  AccountWorld w;
  // Builds the account again on the system clock. Two polls at interval 1 keep the real wait to
  // about two seconds.
  w.make(&kl::platform::system_clock());
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"interval", 1}})},
                 {"POST /api/v1/device/token", json::array({pending(), token_answer()})},
                 {"GET /api/v1/me", AccountWorld::me("Ana", "ana@example.com")}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  EXPECT_EQ(w.settled().state, "signed_in");
  EXPECT_EQ(w.requests("/api/v1/device/token").size(), 2u);
}

// A refusal at the code stage ends inside sign_in: the caller gets the message as the error, and
// the status keeps it with a reason. A 429 gives "throttled", other useless answers give "error",
// and the website's own message wins over the built-in one.
TEST(AccountSignIn, ADeviceCodeRefusalSaysWhy) {
  struct Case {
    const char* why;
    json answer;
    std::string reason, message;
  } cases[] = {
      {"429 with a message", AccountWorld::answer(429, {{"message", "Slow down there"}}), "throttled",
       "Slow down there"},
      {"429 without one", AccountWorld::answer(429, "busy"), "throttled",
       "The website did not give a code. Try again in a minute."},
      {"200 without data, with a message", AccountWorld::answer(200, {{"message", "No codes today"}}), "error",
       "No codes today"},
      {"a body that is no JSON",
       {{"status", 200}, {"body", "<html>"}},
       "error",
       "The website did not give a code. Try again in a minute."},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    // No token route is scripted, as without a code there is nothing to poll for.
    w.site.script({{"POST /api/v1/device/code", json::array({c.answer})}});
    auto refused = kl::sign_in(*w.account);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error(), c.message) << c.why;
    auto s = w.account->status_copy();
    EXPECT_EQ(s.state, "signed_out") << c.why;
    EXPECT_EQ(s.reason.value_or(""), c.reason) << c.why;
    // A single push, the final status: the windows were not told of a waiting state first.
    EXPECT_EQ(w.pushed("main").size(), 1u) << c.why;
  }
}

TEST(AccountSignIn, AnUnreachableWebsiteLeavesTheStatus) {
  AccountWorld w;
  w.settings.site = "http://127.0.0.1:1";
  // The account is built again so that it takes up the changed address.
  w.make();
  auto refused = kl::sign_in(*w.account);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("network: ")) << refused.error();
  // "unknown" is the state before the stored token was first looked at. A failed connection leaves
  // it so, whereas a website that answers with a refusal makes it signed_out.
  EXPECT_EQ(w.account->status_copy().state, "unknown");
}

TEST(AccountSignIn, ASecondSignInSupersedesTheFirstSilently) {
  // This clock holds sleepers until the test moves it, so both attempts can be caught asleep
  // together.
  AccountWorld w(nullptr, true);
  w.site.script(
      {{"POST /api/v1/device/code",
        json::array({{{"status", 200}, {"json", {{"data", {{"device_code", "one"}, {"user_code", "C1"}}}}}},
                     {{"status", 200}, {"json", {{"data", {{"device_code", "two"}, {"user_code", "C2"}}}}}}})},
       {"POST /api/v1/device/token", json::array({pending()})}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  auto second = kl::sign_in(*w.account);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code.value_or(""), "C2");
  // Both attempts' polls sleep before the clock moves: the first's wait, then the second's.
  for (int i = 0; i < 6000 && w.clock.waits().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Five seconds is the default interval, so both sleeps are due at once, and the first attempt
  // must notice that it was replaced before it polls.
  w.clock.advance(5);
  // Waits for the second attempt's poll, without which the check for stray requests below could
  // pass on an empty list.
  ASSERT_TRUE(w.site.wait_for([](const json& r) { return r.value("body", "").find("two") != std::string::npos; }));
  // Ends the polling, so that no request can arrive after the list is read.
  w.account->stop();
  for (auto& r : w.requests("/api/v1/device/token")) EXPECT_EQ(r["body"], R"({"device_code":"two"})");
  EXPECT_EQ(w.account->status_copy().code.value_or(""), "C2") << "the first attempt left the status alone";
}

// A clock that runs `on_wall_time` the first time the wall time is read: the sign-in reads
// it just as it turns the code's answer into the "waiting" status.
class ClockWithAHook final : public kl::platform::Clock {
 public:
  time_point now() const override { return inner.now(); }
  std::uint64_t unix_seconds() const override {
    // The hook is taken out before it runs, so it fires once, and a read of the wall time from
    // within it cannot start it again.
    if (auto hook = std::exchange(on_wall_time, nullptr)) hook();
    return inner.unix_seconds();
  }
  void sleep_for(std::uint64_t seconds, kl::platform::Waker& waker, const std::function<bool()>& interrupted) override {
    inner.sleep_for(seconds, waker, interrupted);
  }
  kl::platform::fake::FakeClock inner;
  // Mutable because the const unix_seconds() clears it.
  mutable std::function<void()> on_wall_time;
};

TEST(AccountSignIn, ACancelAsTheCodeArrivesLeavesNoWaitingStatus) {
  ClockWithAHook clock;  // outlives the account
  AccountWorld w;
  w.make(&clock);
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"user_code", "C1"}})},
                 {"POST /api/v1/device/token", json::array({pending()})}});
  // Set after the account is built, so that the hook is spent inside sign_in. The cancel then
  // falls between the code's arrival and the waiting status, and sign_in must see that its attempt
  // is over instead of storing that status.
  clock.on_wall_time = [&w] { kl::cancel_sign_in(*w.account); };
  auto refused = kl::sign_in(*w.account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "network: the request was cancelled");
  EXPECT_EQ(w.account->status_copy().state, "signed_out");
  auto pushed = w.pushed("main");
  ASSERT_FALSE(pushed.empty());
  // The last push is what the windows go on showing, so it is the one that must not say waiting.
  EXPECT_EQ(pushed.back().find("waiting"), std::string::npos) << pushed.back();
  w.account->stop();
  EXPECT_TRUE(w.requests("/api/v1/device/token").empty()) << "no wait was started";
}

TEST(AccountSignIn, StoppingTheShellEndsAWaitAtOnce) {
  AccountWorld w;
  w.make(&kl::platform::system_clock());
  // On the system clock an interval of 3600 would hold stop() for an hour if it did not wake the
  // sleeping poll.
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"interval", 3600}})}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  w.account->stop();  // returns only once the poll has ended
  EXPECT_TRUE(w.requests("/api/v1/device/token").empty());
}

TEST(AccountSignIn, AStoreRefusalLogsTheTokenOutThenSaysKeystore) {
  struct Case {
    const char* why;
    bool no_store;
    std::string detail;
  } cases[] = {{"the store refuses", false, "credential store: locked"},
               {"no store at all", true, "no credential store"}};
  for (const auto& c : cases) {
    AccountWorld w;
    w.fake_store.no_store = c.no_store;
    // Set in both rows: with no store at all, the missing store decides the message and "locked"
    // does not appear in it.
    w.fake_store.refuse_set = "locked";
    w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}})},
                   {"POST /api/v1/device/token", json::array({token_answer("kvl_refused")})},
                   {"POST /api/v1/logout", json::array({{{"status", 204}}})}});
    ASSERT_TRUE(kl::sign_in(*w.account));
    // The logout comes before the final status, so its request can be counted as soon as this
    // returns.
    auto end = w.settled();
    EXPECT_EQ(end.reason.value_or(""), "keystore") << c.why;
    EXPECT_EQ(end.message.value_or(""), "This computer's credential store refused the sign-in (" + c.detail + ").")
        << c.why;
    auto logout = w.requests("/api/v1/logout");
    ASSERT_EQ(logout.size(), 1u) << c.why;
    // The refused token is in no store, so the logout must carry the one just received.
    EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer kvl_refused") << c.why;
    // Windows run page scripts, so the token must not appear in what is pushed to them.
    for (auto& script : w.pushed("main")) EXPECT_EQ(script.find("kvl_refused"), std::string::npos) << c.why;
  }
}

TEST(AccountStatus, AFailedProfileIsFetchedByTheNextStatus) {
  AccountWorld w;
  // The profile fails once and then succeeds. me() gives a list of answers, hence the [0] to put
  // its one answer in this list.
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}})},
                 {"POST /api/v1/device/token", json::array({token_answer()})},
                 {"GET /api/v1/me",
                  json::array({AccountWorld::answer(500, "x"), AccountWorld::me("Ana", "ana@example.com")[0]})}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  auto end = w.settled();
  EXPECT_EQ(end.state, "signed_in");
  // A failed profile does not undo the sign-in; the status just has no user yet.
  EXPECT_FALSE(end.user);
  // Reading the pushes also empties them, so the count below covers the next status alone.
  w.pushed("main");
  auto next = kl::account_status(*w.account);
  ASSERT_TRUE(next.user);
  EXPECT_EQ((*next.user)["email"], "ana@example.com");
  EXPECT_EQ(w.pushed("main").size(), 1u) << "the user reaches the windows";
  EXPECT_EQ(w.requests("/api/v1/me").back()["headers"]["authorization"], "Bearer kvl_fresh");
}

TEST(AccountStatus, AProfileKeepsItsTextsOnlyAndAHostileOneGivesNoUser) {
  // Also the base of the two rows at the bound: spaces after the JSON keep it valid, so length is
  // all that differs between them.
  const std::string texts = R"({"data":{"user":{"name":"Ana","email":"ana@example.com"}}})";
  struct Case {
    const char* why;
    std::string body;
    // A value that is not a text becomes null by itself and leaves the other field alone. A body
    // that cannot be used as a whole gives a user with both fields null, which is not the same as
    // no user.
    json user;
  } cases[] = {
      {"texts", texts, {{"email", "ana@example.com"}, {"name", "Ana"}}},
      {"a name that is not a text",
       R"({"data":{"user":{"name":{"first":"Ana"},"email":"a@b.c"}}})",
       {{"email", "a@b.c"}, {"name", nullptr}}},
      // Once printed recursively, and a crash at every start after the sign-in.
      {"a name nested 100,000 deep",
       R"({"data":{"user":{"email":"a@b.c","name":)" + kl::test::deeply_nested() + "}}}",
       {{"email", nullptr}, {"name", nullptr}}},
      {"one byte past the answer's bound",
       texts + std::string(kl::answer_max_bytes + 1 - texts.size(), ' '),
       {{"email", nullptr}, {"name", nullptr}}},
      {"at the answer's bound",
       texts + std::string(kl::answer_max_bytes - texts.size(), ' '),
       {{"email", "ana@example.com"}, {"name", "Ana"}}},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}})},
                   {"POST /api/v1/device/token", json::array({token_answer()})},
                   {"GET /api/v1/me", json::array({{{"status", 200}, {"body", c.body}}})}});
    ASSERT_TRUE(kl::sign_in(*w.account)) << c.why;
    auto end = w.settled();
    EXPECT_EQ(end.state, "signed_in") << c.why;
    ASSERT_TRUE(end.user) << c.why;
    EXPECT_EQ(*end.user, c.user) << c.why;
    // Printing is checked too, because a profile that was read without trouble must also pass
    // through status_json.
    EXPECT_NE(kl::status_json(end).find("\"state\":\"signed_in\""), std::string::npos) << c.why;
  }
}

TEST(AccountStatus, TheFirstStatusComesFromTheStoredToken) {
  struct Case {
    const char* why;
    std::optional<std::string> stored;
    std::string state;
  } cases[] = {
      {"nothing stored", std::nullopt, "signed_out"},
      {"a token of the build's form", "kvl_abc", "signed_in"},
      {"shorter than 4 bytes", "kvl", "signed_out"},
      {"another prefix", "xyz_abc", "signed_out"},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    // With the profile failing, "signed_in" can come from the stored token's form alone.
    w.site.script({{"GET /api/v1/me", json::array({AccountWorld::answer(500, "x")})}});
    // A row without a stored value plants nothing, and the comparison below then expects the store
    // to stay empty.
    if (c.stored) w.fake_store.plant(service, "127.0.0.1", *c.stored);
    EXPECT_EQ(kl::account_status(*w.account).state, c.state) << c.why;
    EXPECT_EQ(w.fake_store.secret(service, "127.0.0.1"), c.stored) << c.why << ": left as it was";
    auto out = kl::sign_out(*w.account);
    EXPECT_EQ(w.requests("/api/v1/logout").size(), c.state == "signed_in" ? 1u : 0u)
        << c.why << ": only a usable token is logged out";
  }
}

// The token is forgotten whatever the website says; its answer decides just the reason and the
// message. A 401 counts as heard, since the website no longer accepts that token anyway.
TEST(AccountSignOut, ForgetsTheTokenAndSaysWhetherTheWebsiteHeard) {
  struct Case {
    const char* why;
    json logout;
    bool reachable;
    bool offline;
  } cases[] = {
      {"204", {{"status", 204}}, true, false},
      {"401 counts as done", {{"status", 401}}, true, false},
      {"500", {{"status", 500}}, true, true},
      {"unreachable", {}, false, true},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    if (!c.reachable) {
      w.settings.site = "http://127.0.0.1:1";
      // Needed after the change of address, and before the token is used.
      w.make();
    }
    w.site.script({{"POST /api/v1/logout", json::array({c.logout})}});
    w.fake_store.plant(service, "127.0.0.1", "kvl_abc");
    auto s = kl::sign_out(*w.account);
    EXPECT_EQ(s.state, "signed_out") << c.why;
    EXPECT_EQ(s.reason.value_or(""), c.offline ? "offline_signout" : "") << c.why;
    if (c.offline) {
      EXPECT_EQ(s.message.value_or(""),
                "Signed out on this computer. The website could not be reached: the sign-in is also listed on "
                "127.0.0.1/account/security, where you can remove it.")
          << c.why;
    }
    EXPECT_FALSE(w.fake_store.secret(service, "127.0.0.1")) << c.why;
    // "signed_out" reaches the windows before the website is asked; a website that did not
    // hear of it adds where to remove the sign-in.
    auto pushed = w.pushed("app-korvelin-1");
    // The first push goes out before the logout is tried, so an offline sign-out makes two, the
    // second with its reason. Otherwise there is one, and front and back are the same push.
    ASSERT_EQ(pushed.size(), c.offline ? 2u : 1u) << c.why;
    EXPECT_NE(pushed.front().find(R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,)"
                                  R"("expiresAt":null,"reason":null,"message":null})"),
              std::string::npos)
        << c.why;
    EXPECT_NE(pushed.back().find(kl::status_json(s)), std::string::npos) << c.why;
  }
}

TEST(AccountSignIn, OnlyTheWebsitesOwnDevicePageOpens) {
  struct Case {
    // Joined straight to the site's address, which has no slash at its end, so a plain prefix
    // match would let the last three through. On port 8080, "0/device" makes it port 80800,
    // ".evil.example" runs on into the host, and "@" turns all before it into user information.
    // What follows the site must be nothing, or start with a slash, a question mark or a hash.
    std::string suffix;
    bool opened;
  } cases[] = {
      {"", true},          {"/device?code=AB", true}, {"?code=AB", true}, {"#x", true}, {".evil.example/device", false},
      {"0/device", false}, {"@evil.example/", false},
  };
  for (const auto& c : cases) {
    AccountWorld w;
    const std::string uri = w.site.url() + c.suffix;
    w.site.script({{"POST /api/v1/device/code",
                    AccountWorld::device_code({{"device_code", "d"}, {"verification_uri_complete", uri}})}});
    w.account->stop();  // no poll is needed here
    w.make(&w.clock);
    ASSERT_TRUE(kl::sign_in(*w.account) || true);
    EXPECT_EQ(!w.app.opened.empty(), c.opened) << uri;
    // The rule is also asked directly, so that the opening and on_site cannot drift apart.
    EXPECT_EQ(kl::on_site(uri, w.site.url()), c.opened) << uri;
  }
}

TEST(AccountCommands, CancelDevicePageAndAnAccountThatIsOff) {
  AccountWorld w(nullptr, true);
  w.site.script(
      {{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"user_code", "AB-12 c.d"}})}});
  EXPECT_EQ(kl::open_device_page(*w.account).error(), "no code is waiting");
  ASSERT_TRUE(kl::sign_in(*w.account));
  ASSERT_TRUE(kl::open_device_page(*w.account));
  // The website gave no complete address, so the page is built from the site and the user code.
  // The space and the dot of "AB-12 c.d" are dropped and the hyphen stays, giving AB-12cd.
  EXPECT_EQ(w.app.opened.back(), w.site.url() + "/device?code=AB-12cd");
  w.app.opener_error = "no browser";
  EXPECT_EQ(kl::open_device_page(*w.account).error(), "no browser");

  // The fields go by position, with reason and message last. A cancel must clear what an earlier
  // attempt left there.
  w.account->store_status({"signed_out", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "denied", "x"});
  auto cancelled = kl::cancel_sign_in(*w.account);
  EXPECT_EQ(kl::status_json(cancelled), R"({"state":"signed_out","user":null,"code":null,"verificationUri":null,)"
                                        R"("expiresAt":null,"reason":null,"message":null})");

  // The last argument builds an account that is off. Calls that return a status then say "off",
  // those that can fail give an error, and none of them reaches the website.
  AccountWorld off(nullptr, false, false);
  EXPECT_EQ(kl::account_status(*off.account).state, "off");
  EXPECT_EQ(kl::cancel_sign_in(*off.account).state, "off");
  EXPECT_EQ(kl::sign_out(*off.account).state, "off");
  EXPECT_EQ(kl::sign_in(*off.account).error(), "off: this build has no sign-in");
  EXPECT_EQ(kl::open_device_page(*off.account).error(), "off: this build has no sign-in");
  EXPECT_TRUE(off.site.requests().empty());
}

TEST(AccountNotify, EveryWindowHearsTheStatus) {
  AccountWorld w;
  kl::AccountStatus s;
  s.state = "signed_out";
  w.account->notify(s);
  // The script tests for the function before calling it, so a page that has not defined it does
  // not fail.
  const std::string script =
      R"(window.__klDesktopAccount&&window.__klDesktopAccount({"state":"signed_out","user":null,"code":null,)"
      R"("verificationUri":null,"expiresAt":null,"reason":null,"message":null}))";
  EXPECT_EQ(w.pushed("main"), std::vector<std::string>{script});
  EXPECT_EQ(w.pushed("app-korvelin-1"), std::vector<std::string>{script});
}

}  // namespace
