// The person's own acts through the shell's command table while a page's cloud requests wait
// on a website that trickles its answers: a sign-out forgets the token at once and never
// answers busy, a sign-in still gets its code, and each of the account's shares holds to its
// bound, past which the act answers what it can without the website.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/commands.hpp"
#include "account_fixture.hpp"

using namespace kltest;

namespace {

// A byte every 0.4 s, 20 s for the whole answer: the requests stay open through each test,
// and the account's stop ends them.
const json trickle = {{"status", 200}, {"size", 50}, {"trickle", 0.4}};

const std::vector<std::pair<std::string, std::string>> slow_sync = {{"x-kl-method", "GET"},
                                                                    {"x-kl-path", "/api/v1/sync/slow"}};

std::size_t heard(const AccountWorld& w, const std::string& route) {
  std::size_t n = 0;
  for (auto& r : w.site.requests())
    if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == route) ++n;
  return n;
}

bool heard_at_least(const AccountWorld& w, const std::string& route, std::size_t n) {
  return w.site.wait_for([&](const json&) { return heard(w, route) >= n; });
}

// Whether the token is gone from the store within `bound`, looked at every few milliseconds.
bool forgotten_within(AccountWorld& w, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!w.fake_store.secret(service, "127.0.0.1")) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(AccountOwnPlaces, SignOutAndSignInGetThroughWhileCloudRequestsTrickle) {
  for (std::size_t open : {std::size_t(8), std::size_t(40)}) {
    const std::string why = std::to_string(open) + " cloud requests";
    CommandWorld w(nullptr, true);  // the sign-in's poll sleeps until the test ends
    w.signed_in();
    w.site.script(
        {{"GET /api/v1/sync/slow", json::array({trickle})},
         {"POST /api/v1/logout", json::array({AccountWorld::answer(200, {})})},
         {"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}, {"user_code", "C-1"}})},
         {"POST /api/v1/device/token", json::array({AccountWorld::answer(428, {{"code", "authorization_pending"}})})}});
    std::vector<kl::RecordedReply> clouds;
    for (std::size_t i = 0; i < open; ++i) clouds.push_back(w.dispatch("kl_cloud_request", slow_sync));
    // The cloud requests' share reaches the website, to its edge; the calls past it hear
    // "busy" at once.
    ASSERT_TRUE(heard_at_least(w, "GET /api/v1/sync/slow", kl::cloud_share.threads)) << why;
    std::size_t busy = 0;
    for (const auto& c : clouds) busy += c.wait_for(0) && c.text() == kl::busy_error;
    EXPECT_EQ(busy, open - kl::cloud_share.threads) << why;

    auto out = w.dispatch("kl_account_sign_out");
    EXPECT_TRUE(forgotten_within(w, std::chrono::milliseconds(1000))) << why << ": the token stayed in the store";
    ASSERT_TRUE(out.wait_for(15000)) << why;
    ASSERT_EQ(out.kind(), kl::RecordedReply::Kind::json) << why << ": " << out.text();
    EXPECT_EQ(out.json().value("state", ""), "signed_out") << why << ": " << out.text();
    EXPECT_EQ(out.json().value("reason", json()), nullptr) << why << ": the website heard of it: " << out.text();
    EXPECT_EQ(heard(w, "POST /api/v1/logout"), 1u) << why;

    auto in = w.dispatch("kl_account_sign_in");
    ASSERT_TRUE(in.wait_for(15000)) << why;
    ASSERT_EQ(in.kind(), kl::RecordedReply::Kind::json) << why << ": " << in.text();
    EXPECT_EQ(in.json().value("state", ""), "waiting") << why << ": " << in.text();
    EXPECT_EQ(in.json().value("code", ""), "C-1") << why;
    EXPECT_EQ(heard(w, "POST /api/v1/device/code"), 1u) << why;

    EXPECT_EQ(heard(w, "GET /api/v1/sync/slow"), kl::cloud_share.threads) << why << ": none past the share was sent";
    std::size_t still_open = 0;
    for (const auto& c : clouds) still_open += !c.wait_for(0);
    EXPECT_EQ(still_open, kl::cloud_share.threads) << why << ": the cloud requests were waiting all along";
  }
}

// Each act of the person's own fills its share to the edge with requests the website holds;
// the one past it answers what it can without the website, never "busy" (a sign-in, which
// has nothing to answer without a code, excepted).
TEST(AccountOwnPlaces, EachOwnShareHoldsToItsEdgeAndAnswersPastIt) {
  struct Case {
    const char* command;
    const char* route;
    unsigned places;
    // A newer sign-in ends the request of the one before, whose place then frees: these are
    // all sent at once, so that none can free before the last takes its place.
    bool at_once;
    std::string past;  // found in the answer of the one past the share
  } cases[] = {
      {"kl_account_sign_in", "POST /api/v1/device/code", kl::sign_in_share.threads, true, std::string(kl::busy_error)},
      {"kl_account_status", "GET /api/v1/me", kl::status_share.threads, false, R"({"state":"signed_in","user":null,)"},
      {"kl_account_sign_out", "POST /api/v1/logout", kl::logout_share.threads, false,
       R"("reason":"offline_signout","message":"Signed out on this computer.)"},
  };
  for (const auto& c : cases) {
    CommandWorld w;
    w.site.script({{c.route, json::array({trickle})}});
    std::vector<kl::RecordedReply> held;
    for (unsigned i = 0; i < c.places; ++i) {
      w.signed_in();  // a sign-out forgets it each time: as if signed in again meanwhile
      held.push_back(w.dispatch(c.command));
      if (!c.at_once) {
        ASSERT_TRUE(heard_at_least(w, c.route, i + 1)) << c.command << " " << i;
      }
    }
    w.signed_in();
    auto past = w.dispatch(c.command);
    ASSERT_TRUE(past.wait_for(5000)) << c.command << ": the one past the share waited";
    EXPECT_NE(past.text().find(c.past), std::string::npos) << c.command << ": " << past.text();
    for (const auto& h : held)
      EXPECT_FALSE(h.wait_for(0) && h.text() == past.text()) << c.command << ": one within the share: " << h.text();
    if (!c.at_once) {
      EXPECT_EQ(heard(w, c.route), c.places) << c.command << ": the one past the share was not sent";
      for (const auto& h : held) EXPECT_FALSE(h.wait_for(0)) << c.command << ": " << h.text();
    }
    if (std::string(c.command) == "kl_account_sign_out") {
      EXPECT_FALSE(w.fake_store.secret(service, "127.0.0.1")) << "forgotten all the same";
      EXPECT_EQ(w.account->status_copy().reason.value_or(""), "offline_signout");
    }
  }
}

}  // namespace
