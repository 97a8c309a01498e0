// Machine keys in a real Secret Service: gnome-keyring in a private bus (started from the
// LAN gates' own network namespace, so the key can travel to a stand-in), and a bus
// without one. The DISABLED_ cases run only inside the private bus that starts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "machines/gate_world.hpp"
#include "machines/machines.hpp"
#include "machines/recording_host.hpp"
#include "platform/credentials.hpp"
#include "support/private_bus.hpp"

namespace kl {
namespace {

using namespace kltest;

// Reads a secret back through the secret-tool program instead of the store under test, so a key
// that the gate claims to have kept or removed is confirmed by a second reader. The id goes into
// the shell command unquoted and the service between single quotes, so both must stay plain words.
// An absent item and a command that failed to start both come back as "".
std::string lookup(const std::string& id, const std::string& service = "Korvelin Studio machines") {
  std::string out;
  if (FILE* p = ::popen(("secret-tool lookup service '" + service + "' account " + id).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(MachineKeys, ABusWithoutASecretServiceGivesTheStoreText) {
  // The filter picks the disabled case below and runs it in a child; its whole output becomes the
  // failure message, since its own expectations are not seen here.
  auto run = test::run_in_private_bus(test::Bus::bare, "DISABLED_MachineKeysInBareBus.*");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(DISABLED_MachineKeysInBareBus, SetAndForgetSaySoHasIsFalse) {
  GateWorld w(true, &platform::secret_service_store());
  // Only the prefix is compared, so the test does not depend on the wording of the store's own
  // error. The has command carries no error and answers false instead.
  EXPECT_TRUE(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}}).starts_with("credential store: "));
  EXPECT_TRUE(w.key("kl_machine_key_forget", {{"id", "printer-1"}}).starts_with("credential store: "));
  EXPECT_EQ(w.key("kl_machine_key_has", {{"id", "printer-1"}}), "false");
}

TEST(DISABLED_MachineKeysInKeyring, SetHasForgetAndTheKeyTravelsOnlyToTheMachine) {
  GateWorld w(true, &platform::secret_service_store());
  // The case needs a keyring that starts without printer-1, or this first answer and the later
  // "true" would prove nothing.
  EXPECT_EQ(w.key("kl_machine_key_has", {{"id", "printer-1"}}), "false");
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", "sekrit-key-7"}}), "null");
  EXPECT_EQ(lookup("printer-1"), "sekrit-key-7") << "out of band";
  EXPECT_EQ(w.key("kl_machine_key_has", {{"id", "printer-1"}}), "true");

  Recorder printer;
  const std::string answer = GateWorld::shown(w.call("kl_machine_request", Json(nullptr),
                                                     headers({{"x-kl-url", "http://192.168.77.1:8080/api/version"},
                                                              {"x-kl-machine", "printer-1"},
                                                              {"x-kl-headers", R"({"x-api-key":"{{key}}"})"}})));
  EXPECT_EQ(answer, "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>");
  EXPECT_NE(printer.last().find(" | x-api-key: sekrit-key-7"), std::string::npos) << printer.last();
  // The key was set without a host, so the request above bound it to the address and port it used,
  // under a second service name.
  EXPECT_EQ(lookup("printer-1", "Korvelin Studio machine hosts"), "192.168.77.1:8080") << "kept for its first use";

  // One forget has to clear both entries, the key and its host; the two lookups below check each
  // service separately.
  EXPECT_EQ(w.key("kl_machine_key_forget", {{"id", "printer-1"}}), "null");
  EXPECT_EQ(lookup("printer-1"), "");
  EXPECT_EQ(lookup("printer-1", "Korvelin Studio machine hosts"), "");
  EXPECT_EQ(w.key("kl_machine_key_has", {{"id", "printer-1"}}), "false");
  EXPECT_EQ(w.key("kl_machine_key_forget", {{"id", "printer-1"}}), "null") << "never there: null";
}

}  // namespace
}  // namespace kl
