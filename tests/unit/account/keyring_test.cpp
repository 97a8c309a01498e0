// The account against a real Secret Service: gnome-keyring in a private bus, a bus
// without one, and no bus. The DISABLED_ cases run only inside the private bus that the
// enabled cases start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "account/cloud.hpp"
#include "account_fixture.hpp"
#include "platform/credentials.hpp"
#include "support/private_bus.hpp"

using namespace kltest;

namespace {

// Checks what the account leaves in a credential store reached over D-Bus, and what it says when
// there is none to reach. The enabled cases either start a private bus and run the matching
// DISABLED_ suite in it, judging by that run's result, or take the bus address away in this
// process. Inside the keyring, one helper reads and the other writes through secret-tool under the
// attributes the account uses, so stored tokens are seen from outside the account. The cases of
// that suite share one keyring, so each plants or signs in before it looks.
std::string lookup() {
  std::string out;
  if (FILE* p = ::popen("secret-tool lookup service kl.test.account account 127.0.0.1", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// printf adds no newline, so the stored secret is exactly the given text. A failed ASSERT here
// returns from this helper alone; the calling test runs on.
void plant(const std::string& secret) {
  const std::string command =
      "printf '%s' '" + secret + "' | secret-tool store --label=t service kl.test.account account 127.0.0.1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The token comes on the first poll. The logout route serves both a sign-out and the logout that
// follows a refused store.
json token_route() {
  return {{"POST /api/v1/device/code", AccountWorld::device_code({{"device_code", "d"}})},
          {"POST /api/v1/device/token",
           json::array({AccountWorld::answer(200, {{"data", {{"access_token", "kvl_new"}}}})})},
          {"POST /api/v1/logout", json::array({{{"status", 204}}})},
          {"GET /api/v1/me", AccountWorld::me("Ana", "ana@example.com")}};
}

TEST(AccountKeyring, InARealKeyring) {
  auto run = kl::test::run_in_private_bus(kl::test::Bus::keyring, "DISABLED_AccountInKeyring.*");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(AccountKeyring, ABusWithoutASecretServiceGivesKeystore) {
  auto run = kl::test::run_in_private_bus(kl::test::Bus::bare, "DISABLED_AccountInBareBus.*");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(AccountKeyring, NoBusGivesNoStoreAtOnce) {
  const char* kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because getenv's pointer may not outlive the change to the environment; afterwards kept
  // only tells whether the variable was set.
  const std::string old = kept ? kept : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    // The inner block destroys the account before the bus address comes back.
    AccountWorld w(&kl::platform::secret_service_store());
    w.site.script(token_route());
    EXPECT_EQ(kl::account_status(*w.account).state, "signed_out");
    // Asking for a code succeeds without a store; the refusal shows once there is a token to keep.
    ASSERT_TRUE(kl::sign_in(*w.account));
    auto end = w.settled();
    EXPECT_EQ(end.message.value_or(""), "This computer's credential store refused the sign-in (no credential store).");
  }
  if (kept) ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

TEST(DISABLED_AccountInKeyring, IllFormedTokensReadAsNoneAndStay) {
  // The first is too short to hold the prefix with its underscore, the second has another prefix.
  for (const char* stored : {"kvl", "xyz_abcdef"}) {
    AccountWorld w(&kl::platform::secret_service_store());
    plant(stored);
    EXPECT_EQ(kl::account_status(*w.account).state, "signed_out") << stored;
    EXPECT_EQ(w.call_cloud_text("/api/v1/me"), "signed_out: sign in to 127.0.0.1 first") << stored;
    EXPECT_EQ(lookup(), stored) << "neither sent nor deleted";
    kl::sign_out(*w.account);
    EXPECT_TRUE(w.requests("/api/v1/logout").empty()) << stored << ": sign-out sends no logout for it";
  }
}

TEST(DISABLED_AccountInKeyring, SignInStoresAndSignOutDeletes) {
  AccountWorld w(&kl::platform::secret_service_store());
  w.site.script(token_route());
  ASSERT_TRUE(kl::sign_in(*w.account));
  EXPECT_EQ(w.settled().state, "signed_in");
  EXPECT_EQ(lookup(), "kvl_new");
  EXPECT_EQ(kl::sign_out(*w.account).reason.value_or(""), "");
  EXPECT_EQ(lookup(), "");
}

TEST(DISABLED_AccountInKeyring, OnlyARevokingReplyDeletesTheToken) {
  // The status and the code count together: 401 with another code keeps the token, and so does 403
  // even with token_revoked.
  struct Case {
    int status;
    const char* code;
    bool deleted;
  } cases[] = {{401, "token_expired", true}, {401, "other", false}, {403, "token_revoked", false}};
  for (const auto& c : cases) {
    AccountWorld w(&kl::platform::secret_service_store());
    // Planted rather than signed in, so the pushes counted below come from the cloud call alone.
    plant("kvl_live");
    w.site.script({{"GET /api/v1/me", json::array({AccountWorld::answer(c.status, {{"code", c.code}})})}});
    EXPECT_EQ(w.call_cloud_text("/api/v1/me"), "") << c.code << ": a frame, not an error";
    EXPECT_EQ(lookup(), c.deleted ? "" : "kvl_live") << c.code;
    EXPECT_EQ(w.pushed("main").size(), c.deleted ? 1u : 0u) << c.code;
    EXPECT_EQ(w.pushed("app-korvelin-1").size(), c.deleted ? 1u : 0u) << c.code;
  }
}

TEST(DISABLED_AccountInBareBus, TheStoreRefusesTheToken) {
  AccountWorld w(&kl::platform::secret_service_store());
  w.site.script(token_route());
  ASSERT_TRUE(kl::sign_in(*w.account));
  auto end = w.settled();
  EXPECT_EQ(end.reason.value_or(""), "keystore");
  EXPECT_TRUE(
      end.message.value_or("").starts_with("This computer's credential store refused the sign-in (credential "
                                           "store: "))
      << end.message.value_or("");
  // The website had already issued the token, so one that cannot be kept is logged out there.
  EXPECT_EQ(w.requests("/api/v1/logout").size(), 1u);
}

}  // namespace
