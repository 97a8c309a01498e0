// The account's website requests against a website stand-in that trickles its answers a
// byte at a time, or never answers: each ends at the whole request's bound, a cancel ends
// the sign-in's own requests, a sign-out forgets the token before it asks the website,
// and stopping the shell ends every request at once.
#include <gtest/gtest.h>

#include <future>

#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/website.hpp"
#include "account_fixture.hpp"

using namespace kltest;

namespace {

// A byte every 0.4 s: no stretch of silence comes near a bound, and the whole answer
// takes 20 s, far past the short bound these tests set.
const json slow_trickle = {{"status", 200}, {"size", 50}, {"trickle", 0.4}};
const json slow_silent = {{"silent", 30}};

struct SlowCommand {
  const char* name;
  const char* route;     // the one request the command makes
  bool signed_in;        // a token is stored first
  std::string at_bound;  // the outcome when the bound ends the request
  std::string at_stop;   // when the shell's stop ends it
};

const SlowCommand slow_commands[] = {
    {"cloud", "GET /api/v1/sync/slow", true, "network: timed out after 1000 ms", "network: the request was cancelled"},
    {"sign_in", "POST /api/v1/device/code", false, "network: timed out after 1000 ms",
     "network: the request was cancelled"},
    {"status", "GET /api/v1/me", true, "signed_in without a user", "signed_in without a user"},
    {"sign_out", "POST /api/v1/logout", true, "signed_out offline_signout", "signed_out offline_signout"},
};

// What a command ended with, in words the table compares.
std::string slow_outcome(AccountWorld& w, const std::string& name) {
  if (name == "cloud") {
    const std::string error = w.call_cloud_text("/api/v1/sync/slow");
    return error.empty() ? "a frame" : error;
  }
  if (name == "sign_in") {
    auto waiting = kl::sign_in(*w.account);
    return waiting ? waiting->state : waiting.error();
  }
  if (name == "status") {
    auto s = kl::account_status(*w.account);
    return s.state + (s.user ? " with a user" : " without a user");
  }
  auto s = kl::sign_out(*w.account);
  return s.state + " " + s.reason.value_or("");
}

std::unique_ptr<AccountWorld> slow_world(const SlowCommand& c, const json& answer, std::chrono::milliseconds bound) {
  auto w = std::make_unique<AccountWorld>();
  w->settings.timeout = bound;
  w->make();
  w->site.script({{c.route, json::array({answer})}});
  if (c.signed_in) w->fake_store.plant(service, "127.0.0.1", "kvl_abc");
  return w;
}

bool slow_heard(const AccountWorld& w, const std::string& route) {
  return w.site.wait_for([&](const json& r) {
    return r.contains("method") && r["method"].get<std::string>() + " " + r["path"].get<std::string>() == route;
  });
}

TEST(AccountSlowSite, EveryRequestEndsAtTheWholeRequestsBound) {
  for (const json& answer : {slow_trickle, slow_silent}) {
    const std::string peer = answer.contains("trickle") ? "trickling" : "silent";
    std::vector<std::unique_ptr<AccountWorld>> worlds;
    std::vector<std::future<std::string>> ends;
    // All at once: each has its own website, and the bound is the only end in sight.
    for (const auto& c : slow_commands) {
      worlds.push_back(slow_world(c, answer, std::chrono::milliseconds(1000)));
      ends.push_back(std::async(std::launch::async, [w = worlds.back().get(), name = std::string(c.name)] {
        return slow_outcome(*w, name);
      }));
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const auto& c = slow_commands[i];
      const bool ended = ends[i].wait_for(std::chrono::seconds(15)) == std::future_status::ready;
      if (!ended) worlds[i]->account->stop();  // let it go, so the test fails rather than hangs
      EXPECT_TRUE(ended) << c.name << " with a " << peer << " website";
      EXPECT_EQ(ends[i].get(), c.at_bound) << c.name << " with a " << peer << " website";
    }
    // The sign-out that could not reach the website still forgot the token.
    EXPECT_FALSE(worlds[3]->fake_store.secret(service, "127.0.0.1")) << peer;
  }
}

TEST(AccountSlowSite, StoppingTheShellEndsEveryRequestAtOnce) {
  for (const json& answer : {slow_trickle, slow_silent}) {
    for (const auto& c : slow_commands) {
      const std::string why = std::string(c.name) + (answer.contains("trickle") ? ", trickling" : ", silent");
      // The whole request's bound is a minute here: only the stop can end it in time.
      auto w = slow_world(c, answer, std::chrono::seconds(60));
      auto end = std::async(std::launch::async, [&w, name = std::string(c.name)] { return slow_outcome(*w, name); });
      ASSERT_TRUE(slow_heard(*w, c.route)) << why;
      w->account->stop();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(15)), std::future_status::ready) << why;
      EXPECT_EQ(end.get(), c.at_stop) << why;
    }
  }
}

TEST(AccountSlowSite, ASignOutForgetsTheTokenBeforeAskingTheWebsite) {
  AccountWorld w;
  w.site.script({{"POST /api/v1/logout", json::array({slow_trickle})}});
  w.fake_store.plant(service, "127.0.0.1", "kvl_abc");
  auto end = std::async(std::launch::async, [&w] { return kl::sign_out(*w.account); });
  ASSERT_TRUE(slow_heard(w, "POST /api/v1/logout"));
  // The website has the request and trickles its answer: the token is gone already, and
  // the status says so to whoever asks.
  EXPECT_FALSE(w.fake_store.secret(service, "127.0.0.1"));
  EXPECT_FALSE(kl::read_token(*w.account));
  EXPECT_EQ(w.account->status_copy().state, "signed_out");
  EXPECT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting on the website";
  w.account->stop();
  EXPECT_EQ(end.get().reason.value_or(""), "offline_signout");
  auto logout = w.requests("/api/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer kvl_abc");
}

// A sign-in begun while a sign-out's logout waits on the website is what stands, whatever the
// logout then ends with.
TEST(AccountSlowSite, ASignInWhileTheLogoutWaitsStands) {
  AccountWorld w(nullptr, true);  // the sign-in's poll sleeps until the test ends
  w.site.script({{"POST /api/v1/logout", json::array({slow_trickle})},
                 {"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}})}});
  w.fake_store.plant(service, "127.0.0.1", "kvl_abc");
  auto end = std::async(std::launch::async, [&w] { return kl::sign_out(*w.account); });
  ASSERT_TRUE(slow_heard(w, "POST /api/v1/logout"));
  ASSERT_TRUE(kl::sign_in(*w.account));
  w.account->stop();  // the logout ends unheard
  EXPECT_EQ(end.get().reason.value_or(""), "offline_signout");
  EXPECT_EQ(w.account->status_copy().state, "waiting");
  auto pushed = w.pushed("main");
  ASSERT_FALSE(pushed.empty());
  EXPECT_NE(pushed.back().find(R"({"state":"waiting")"), std::string::npos) << pushed.back();
}

// The request's connection is closed: the stand-in's trickle ends early and says so.
bool slow_request_freed(AccountWorld& w, std::size_t freed_before) {
  for (int i = 0; i < 2000; ++i) {
    std::size_t freed = 0;
    for (auto& r : w.site.log())
      if (r.contains("sent") && r["sent"].get<std::uint64_t>() < 50) ++freed;
    if (freed > freed_before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AccountSlowSite, ACancelEndsTheSignInsRequestForACode) {
  AccountWorld w;
  w.site.script({{"POST /api/v1/device/code", json::array({slow_trickle})}});
  auto end = std::async(std::launch::async, [&w] { return slow_outcome(w, "sign_in"); });
  ASSERT_TRUE(slow_heard(w, "POST /api/v1/device/code"));
  EXPECT_EQ(kl::cancel_sign_in(*w.account).state, "signed_out");
  const bool ended = end.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!ended) w.account->stop();  // let it go, so the test fails rather than waits out the minute
  EXPECT_TRUE(ended);
  EXPECT_EQ(end.get(), "network: the request was cancelled");
  EXPECT_TRUE(slow_request_freed(w, 0));
  EXPECT_EQ(w.account->status_copy().state, "signed_out") << "the cancel's status stands";
}

// Sign-in after sign-in, each cancelled while its poll's request trickles: each cancel
// frees that request, so no number of attempts runs out of polls or holds a connection.
TEST(AccountSlowSite, ACancelFreesEachPollsRequest) {
  AccountWorld w;
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"interval", 1}})},
                 {"POST /api/v1/device/token", json::array({slow_trickle})}});
  const int attempts = kl::Account::max_polls * 2;
  for (int i = 0; i < attempts; ++i) {
    const std::size_t asked = w.requests("/api/v1/device/token").size();
    auto waiting = kl::sign_in(*w.account);
    ASSERT_TRUE(waiting) << "attempt " << i << ": " << waiting.error();
    ASSERT_TRUE(w.site.wait_for([&](const json&) { return w.requests("/api/v1/device/token").size() > asked; }))
        << "attempt " << i;
    EXPECT_EQ(kl::cancel_sign_in(*w.account).state, "signed_out");
    ASSERT_TRUE(slow_request_freed(w, std::size_t(i))) << "attempt " << i << ": the cancelled poll's request goes on";
  }
  EXPECT_TRUE(kl::sign_in(*w.account));
}

TEST(AccountSlowSite, APollsRequestEndsAtTheCodesExpiry) {
  // The code runs out after 2 s, well inside the minute a website request may take: the
  // poll's request ends there and the status says "expired" rather than "waiting".
  AccountWorld w;
  w.make(&kl::platform::system_clock());
  w.site.script({{"POST /api/v1/device/code",
                  AccountWorld::device_code({{"device_code", "d"}, {"interval", 1}, {"expires_in", 2}})},
                 {"POST /api/v1/device/token", json::array({slow_trickle})}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  auto end = w.settled();
  EXPECT_EQ(end.state, "signed_out");
  EXPECT_EQ(end.reason.value_or(""), "expired");
  EXPECT_EQ(w.requests("/api/v1/device/token").size(), 1u);
}

// Polls run on threads of their own, at most `max_polls` at once; a place frees as a
// poll ends, and the shell's stop waits for every one.
TEST(AccountSlowSite, AtMostMaxPollsRunAtOnce) {
  AccountWorld w;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [&] {
    ++ran;
    released.wait();
  };
  for (int i = 0; i < kl::Account::max_polls; ++i) EXPECT_TRUE(w.account->start_polling(blocked)) << i;
  EXPECT_FALSE(w.account->start_polling([&] { ++ran; })) << "one past the bound";
  for (int i = 0; i < 6000 && ran < kl::Account::max_polls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, kl::Account::max_polls) << "each on its own thread, none waiting for another";
  release.set_value();
  std::promise<void> last_ran;
  bool started = false;
  for (int i = 0; i < 6000 && !started; ++i) {
    started = w.account->start_polling([&] { last_ran.set_value(); });
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started) << "places free as polls end";
  last_ran.get_future().wait();
  w.account->stop();
  EXPECT_FALSE(w.account->start_polling([] {})) << "none after the stop";
}

// The user's record arrives after a sign-out: the status the sign-out set stands, in the
// account and in the windows.
TEST(AccountSlowSite, ASignOutWhileTheUsersRecordIsAskedForStands) {
  AccountWorld w;
  w.fake_store.plant(service, "127.0.0.1", "kvl_abc");
  json me = AccountWorld::me("Ada", "ada@example.com");
  me[0]["delay"] = 3;  // long past the sign-out, even on a loaded machine
  w.site.script({{"GET /api/v1/me", me}, {"POST /api/v1/logout", json::array({AccountWorld::answer(200, {})})}});
  auto status = std::async(std::launch::async, [&w] { return kl::account_status(*w.account); });
  ASSERT_TRUE(slow_heard(w, "GET /api/v1/me"));
  EXPECT_EQ(kl::sign_out(*w.account).state, "signed_out");
  EXPECT_EQ(status.get().state, "signed_out");
  EXPECT_EQ(w.account->status_copy().state, "signed_out");
  auto pushed = w.pushed("main");
  ASSERT_FALSE(pushed.empty());
  EXPECT_NE(pushed.back().find(R"({"state":"signed_out")"), std::string::npos) << pushed.back();
}

// A credential store whose storing waits until the test lets it go, as a keyring's D-Bus
// call waits out its own time-out.
class HeldStore final : public kl::platform::CredentialStore {
 public:
  bool available() const override { return true; }
  kl::platform::StoreResult<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
    return inner.get(s, a);
  }
  kl::platform::StoreResult<kl::Unit> set(std::string_view s, std::string_view a, std::string_view secret,
                                          std::string_view label) override {
    entered.set_value();
    released.wait();
    return inner.set(s, a, secret, label);
  }
  kl::platform::StoreResult<bool> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }

  kl::platform::fake::FakeCredentialStore inner;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

// Quitting waits for a poll that is storing its token only up to the bound it is given;
// the poll goes on using the account, which is why the shell then ends without destroying it.
TEST(AccountSlowSite, AQuitWaitsForAPollStoringItsTokenOnlyUpToItsBound) {
  HeldStore store;
  AccountWorld w(&store);
  w.site.script({{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"interval", 1}})},
                 {"POST /api/v1/device/token",
                  json::array({AccountWorld::answer(200, {{"data", {{"access_token", "kvl_fresh"}}}})})}});
  ASSERT_TRUE(kl::sign_in(*w.account));
  ASSERT_EQ(store.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  auto quit = std::async(std::launch::async, [&w] { return w.account->stop(std::chrono::milliseconds(500)); });
  const bool on_time = quit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - start;
  store.release.set_value();  // either way, so that a wait past its bound fails rather than hangs
  ASSERT_TRUE(on_time) << "the quit waited past its bound";
  EXPECT_FALSE(quit.get());
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_TRUE(w.account->stop(std::chrono::seconds(60))) << "the poll ends once the store answers";
  EXPECT_EQ(store.inner.secret(service, "127.0.0.1").value_or(""), "kvl_fresh");
}

}  // namespace
