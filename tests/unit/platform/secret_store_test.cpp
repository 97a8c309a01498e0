// The one credential store against a real Secret Service: gnome-keyring in a private bus,
// a bus without any service, and no bus at all. The DISABLED_ cases run only inside the
// private bus that the enabled cases start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/credentials.hpp"
#include "support/private_bus.hpp"

using kl::platform::secret_service_store;
using kl::platform::StoreError;

namespace {

// Collects what the command writes to standard output, joined from chunks of at most 255
// characters. The exit status is dropped and a failed popen gives an empty string, so a command
// that fails shows up only as text that doesn't match.
std::string shell_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(SecretServiceStore, KeepsReadsAndDeletesInARealKeyring) {
  auto run = kl::test::run_in_private_bus(kl::test::Bus::keyring, "DISABLED_InKeyring.*");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(SecretServiceStore, ABusWithoutASecretServiceIsAStoreFailure) {
  auto run = kl::test::run_in_private_bus(kl::test::Bus::bare, "DISABLED_InBareBus.*");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(SecretServiceStore, NoBusIsNoStoreAtOnce) {
  // The value is copied before unsetenv, which may leave the pointer from getenv dangling. After
  // that, `kept` is only tested for null, so a variable that was unset is not put back as an empty
  // one.
  const char* kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string old = kept ? kept : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto& store = secret_service_store();
  EXPECT_FALSE(store.available());
  auto got = store.get("svc", "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreError::Kind::no_store);
  auto set = store.set("svc", "acct", "kvl_secret", "label");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, StoreError::Kind::no_store);
  EXPECT_EQ(store.remove("svc", "acct").error().kind, StoreError::Kind::no_store);
  if (kept) ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

TEST(DISABLED_InKeyring, RoundTripAndOtherTools) {
  // Outside the private bus the case ends here, before it can write to or delete from the keyring
  // of whoever runs it.
  ASSERT_TRUE(kl::test::in_private_bus());
  auto& store = secret_service_store();
  ASSERT_TRUE(store.available());

  auto none = store.get("kl.test", "host-a");
  // Two layers: the outer result says whether the call worked, the inner optional whether an entry
  // exists. A missing entry is a success without a value.
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.set("kl.test", "host-a", "kvl_first", "Korvelin test"));
  ASSERT_TRUE(store.set("kl.test", "host-a", "kvl_second", "Korvelin test")) << "replaces, not adds";
  ASSERT_TRUE(store.set("kl.test", "host-b", "kvl_other", "Korvelin test"));
  EXPECT_EQ(store.get("kl.test", "host-a")->value_or(""), "kvl_second");
  EXPECT_EQ(shell_out("secret-tool lookup service kl.test account host-a"), "kvl_second")
      << "one entry under exactly the two attributes";

  // The opposite direction: an entry written by another tool, under a different label, is found by
  // service and account alone. printf adds no newline, so the secret is exactly "planted".
  ASSERT_EQ(std::system("printf planted | secret-tool store --label=x service kl.test account host-c"), 0);
  EXPECT_EQ(store.get("kl.test", "host-c")->value_or(""), "planted");

  auto removed = store.remove("kl.test", "host-a");
  ASSERT_TRUE(removed);
  // True means an entry was deleted; the second removal below succeeds too, but yields false.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(store.get("kl.test", "host-a")->has_value());
  EXPECT_FALSE(*store.remove("kl.test", "host-a")) << "nothing left to delete";
  EXPECT_EQ(store.get("kl.test", "host-b")->value_or(""), "kvl_other") << "the other account stays";
}

TEST(DISABLED_InBareBus, EveryCallFailsWithTheStoresText) {
  ASSERT_TRUE(kl::test::in_private_bus());
  auto& store = secret_service_store();
  // A bus address is present here, so the store counts as available although no service answers.
  // The calls then report `failed`, where a missing bus gives `no_store`.
  ASSERT_TRUE(store.available());
  auto got = store.get("kl.test", "host-a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreError::Kind::failed);
  EXPECT_FALSE(got.error().text.empty());
  auto set = store.set("kl.test", "host-a", "kvl_x", "label");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, StoreError::Kind::failed);
}

}  // namespace
