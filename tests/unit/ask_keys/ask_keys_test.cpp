// Provider keys and calls through the real dispatcher, against the provider stand-in on
// 127.0.0.1 (Python's http.server recording every request), with keys in the in-memory
// store and in a real gnome-keyring in a private bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "ask_keys/call.hpp"
#include "ask_keys/commands.hpp"
#include "ask_keys/keys.hpp"
#include "base/runtime.hpp"
#include "machines/slow_peer.hpp"
#include "platform/commands.hpp"
#include "platform/fake/fake_credentials.hpp"
#include "support/own_namespaces.hpp"
#include "support/private_bus.hpp"
#include "support/site_standin.hpp"
#include "support/temp_folder.hpp"
#include "windows/suite.hpp"

namespace kl {
namespace {

using test::SiteStandIn;
using test::TempFolder;
// Has a form that is_api_secret takes: 18 bytes, within its 8 to 400, and no spaces or control
// characters.
constexpr const char* key = "sk-test-1234567890";

// Puts the key commands behind a real CommandTable and Runtime, so tests go through dispatch as a
// window's call does. The credential store belongs to the caller and must outlive this object.
class AskKeysWorld {
 public:
  explicit AskKeysWorld(platform::CredentialStore& store)
      : runtime(1, 2), suite(tmp.str(), true, std::nullopt), context{suite, store}, table(runtime) {
    table.add(ask_key_commands(context));
  }
  // Dispatches and then blocks until the answer is there, so tests can be read from top to bottom.
  // The checks are EXPECT and not ASSERT because gtest's ASSERT macros need a function that
  // returns void.
  RecordedReply call(std::string name, Json args, std::string window = "main") {
    auto [answer, reply] = recorded_answer();
    EXPECT_TRUE(table.dispatch({std::move(name), std::move(window), std::move(args), {}, answer}));
    EXPECT_TRUE(reply.wait_for(120000));
    return reply;
  }
  // Folds success and failure into one string. The "error " prefix keeps a failure from matching a
  // success with the same text.
  static std::string shown(const RecordedReply& r) {
    return r.kind() == RecordedReply::Kind::error ? "error " + r.text() : r.text();
  }
  // Reads the answer as JSON without looking at its kind, because kl_ask_call reports refusals
  // inside an ordinary reply, with status 0 and an error code.
  Json ask(const std::string& provider, const std::string& base, const std::string& key_name, Json request,
           std::string window = "main") {
    return call("kl_ask_call", {{"provider", provider}, {"baseUrl", base}, {"keyName", key_name}, {"request", request}},
                std::move(window))
        .json();
  }
  // Members are built in this order and destroyed in reverse: suite needs the folder, context
  // needs suite, and table needs runtime, so a new member has to come after those it uses.
  TempFolder tmp;
  Runtime runtime;
  Suite suite;
  AskKeyCommands context;
  CommandTable table;
};

// The shape of each kl_ask_call answer. Status 0 means that no HTTP response was had; an error
// beside a real status, such as 200 with "too_large", means that only the body was lost.
Json reply(int status, Json json, Json error) { return {{"status", status}, {"json", json}, {"error", error}}; }

TEST(AskKeyRules, NamesAndSecrets) {
  EXPECT_TRUE(is_key_name("openai.main_2-b"));
  // 64 characters is the longest name taken, and 65 the first refused.
  EXPECT_TRUE(is_key_name(std::string(64, 'a')));
  EXPECT_FALSE(is_key_name(std::string(65, 'a')));
  EXPECT_FALSE(is_key_name(""));
  EXPECT_FALSE(is_key_name("a b"));
  EXPECT_FALSE(is_key_name("a/b"));
  EXPECT_TRUE(is_api_secret("12345678"));
  EXPECT_FALSE(is_api_secret("1234567"));  // 7 bytes
  EXPECT_TRUE(is_api_secret(std::string(400, 'k')));
  EXPECT_FALSE(is_api_secret(std::string(401, 'k')));
  EXPECT_FALSE(is_api_secret("sk-1234 5678"));
  // The literals are split because a \x escape takes in all hex digits that follow it: the digits
  // 5678 would otherwise become part of the last byte.
  EXPECT_FALSE(
      is_api_secret("sk-1234\xc2\xa0"
                    "5678"));  // no-break space
  EXPECT_FALSE(
      is_api_secret("sk-1234\xe3\x80\x80"
                    "5678"));  // ideographic space
  EXPECT_FALSE(
      is_api_secret("sk-1234\xc2\x85"
                    "5678"));  // a C1 control
  EXPECT_FALSE(
      is_api_secret("sk-1234\x7f"
                    "5678"));
  // Bytes outside ASCII are not refused as such, only spaces and control characters among them.
  EXPECT_TRUE(is_api_secret("sk-1234é5678"));
}

TEST(AskKeyCommandsTest, KeysInTheMemoryStoreAndTheWindowGate) {
  platform::fake::FakeCredentialStore store;
  AskKeysWorld w(store);
  EXPECT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", "k1"}, {"secret", "1234567"}})),
            "error that does not look like an API key");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", std::string(65, 'a')}, {"secret", key}})), "error bad key name");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", "k1"}, {"secret", key}}, "app-2")),
            "error not_allowed: only Studio's own window");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", "k1"}, {"secret", key}})), "null");
  // Read from the store directly and not through a command, since no command used here hands a
  // secret back.
  EXPECT_EQ(*store.get(provider_key_service(), "k1").value(), key);
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "k1"}})), "true");
  // Another window gets a plain false, the same answer as for a key that does not exist, where set
  // and delete give it an error.
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "k1"}}, "app-2")), "false");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "bad name"}})), "false");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_delete", {{"name", "k1"}}, "app-2")),
            "error not_allowed: only Studio's own window");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_delete", {{"name", "k1"}})), "null");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "k1"}})), "false");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_delete", {{"name", "k1"}})), "null");  // none to delete
  // Makes the fake store fail, to show that its message reaches the caller behind the "credential
  // store: " prefix.
  store.refuse_set = "the keyring is locked";
  EXPECT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", "k1"}, {"secret", key}})),
            "error credential store: the keyring is locked");
}

// Gives each test a stored key under the key name "main" and a provider that answers POST
// /v1/chat. The store is declared before w, which holds on to it.
class AskCallTest : public ::testing::Test {
 protected:
  AskCallTest() : w(store) {
    (void)store.set(provider_key_service(), "main", key, "t");
    // One answer is enough for several requests to the route: KeyHeadersPerProvider sends four and
    // expects this one each time.
    site.script({{"POST /v1/chat", Json::array({{{"status", 200}, {"json", {{"ok", true}}}}})}});
  }
  platform::fake::FakeCredentialStore store;
  AskKeysWorld w;
  SiteStandIn site;
};

TEST_F(AskCallTest, KeyHeadersPerProvider) {
  struct Case {
    const char* provider;
    const char* key_name;
    const char* header;
    const char* value;
  } cases[] = {
      {"compatible", "main", "authorization", "Bearer sk-test-1234567890"},
      {"openai", "main", "authorization", "Bearer sk-test-1234567890"},
      {"anthropic", "main", "x-api-key", key},
      {"compatible", "", nullptr, nullptr},  // no key: local compatible servers need none
  };
  for (const auto& c : cases) {
    // The page tries to set its own credentials, cookie and host, in mixed case. They must be
    // dropped whatever their case, while a harmless header such as anthropic-version goes through.
    Json request = {{"path", "/v1/chat"},
                    {"headers",
                     {{"Authorization", "Bearer page"},
                      {"COOKIE", "c=1"},
                      {"Host", "evil"},
                      {"X-API-KEY", "page"},
                      {"anthropic-version", "2023-06-01"}}},
                    {"body", {{"a", {1}}}}};
    // The base ends in two extra slashes, yet the path heard is /v1/chat: slashes at the end of
    // the base are cut before the path is joined on.
    EXPECT_EQ(w.ask(c.provider, site.url() + "//", c.key_name, request), reply(200, {{"ok", true}}, nullptr))
        << c.provider;
    Json heard = site.requests().back();
    EXPECT_EQ(heard["path"], "/v1/chat");
    EXPECT_EQ(heard["body"], "{\n  \"a\": [\n    1\n  ]\n}");
    EXPECT_EQ(heard["headers"]["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(heard["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(heard["headers"]["user-agent"], "Korvelin-Studio/0.11.0");
    EXPECT_FALSE(heard["headers"].contains("cookie"));
    EXPECT_EQ(heard["headers"]["host"], "127.0.0.1:" + std::to_string(site.port()));
    // Checks both key headers in each case, an absent one reading as "". For anthropic, x-api-key
    // holds the stored key and authorization is empty, although the page sent "Bearer page";
    // without a key name both are empty.
    for (const char* name : {"authorization", "x-api-key"})
      EXPECT_EQ(heard["headers"].value(name, ""), c.header && std::string(name) == c.header ? c.value : "")
          << c.provider << " " << name;
  }
}

TEST_F(AskCallTest, Answers) {
  std::string big = R"({"status": 200, "size": 4194305})";
  // A body of 4194304 bytes (4 x 1024 x 1024) is still taken, and one byte more gives "too_large"
  // with the status kept. A body that is not JSON gives null and no error. The redirect is not
  // followed: its own status and body come back.
  struct Case {
    Json answer;
    Json expected;
  } cases[] = {
      {{{"status", 401}, {"json", {{"error", "bad key"}}}}, reply(401, {{"error", "bad key"}}, nullptr)},
      {{{"status", 200}, {"body", "not json"}}, reply(200, nullptr, nullptr)},
      {{{"status", 200}, {"size", 4194304}}, reply(200, nullptr, nullptr)},
      {{{"status", 200}, {"size", 4194305}}, reply(200, nullptr, "too_large")},
      {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}, {"json", {{"moved", 1}}}},
       reply(302, {{"moved", 1}}, nullptr)},
      // A body cut short counts as one that could not be taken whole.
      {{{"status", 503}, {"size", 100000}, {"cut", 1000}}, reply(503, nullptr, "too_large")},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's answer for the route, so each case meets only its own.
    site.script({{"POST /v1/chat", Json::array({c.answer})}});
    EXPECT_EQ(w.ask("compatible", site.url(), "main", {{"path", "/v1/chat"}, {"body", nullptr}}), c.expected)
        << c.answer;
  }
}

TEST_F(AskCallTest, RefusedBeforeAnyTraffic) {
  const std::string port = std::to_string(site.port());
  struct Case {
    std::string provider, base, key_name, path, window;
    const char* error;
  } cases[] = {
      {"compatible", site.url(), "main", "/v1/chat", "app-2", "not_allowed"},
      {"compatible", "", "main", "/v1/chat", "main", "no_address"},
      {"compatible", "http://192.168.1.5:" + port, "main", "/v1/chat", "main", "insecure_address"},
      {"compatible", "http://127.example.com:" + port, "", "/v1/chat", "main", "insecure_address"},
      {"compatible", "http://127.0.0.1@example.com:" + port, "", "/v1/chat", "main", "insecure_address"},
      {"compatible", "HTTP://127.0.0.1:" + port, "main", "/v1/chat", "main", "insecure_address"},
      {"compatible", "ftp://127.0.0.1:" + port, "main", "/v1/chat", "main", "insecure_address"},
      {"compatible", site.url(), "main", "", "main", "bad_request"},
      {"compatible", site.url(), "main", "v1/chat", "main", "bad_request"},
      {"compatible", site.url(), "main", "/v1/../chat", "main", "bad_request"},
      {"openai", site.url(), "", "/v1/chat", "main", "no_key"},
      {"openai", site.url(), "missing", "/v1/chat", "main", "no_key"},
      {"compatible", "https://example.com", "", "/v1/chat", "main", "no_key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.ask(c.provider, c.base, c.key_name, {{"path", c.path}}, c.window), reply(0, nullptr, c.error))
        << c.base << " " << c.path;
  // A line break in a value would start a header of its own. The call fails with the same
  // "unreachable" as a failed connection.
  Json bad_header = {{"path", "/v1/chat"}, {"headers", {{"x-note", "a\r\nInjected: 1"}}}};
  EXPECT_EQ(w.ask("compatible", site.url(), "main", bad_header), reply(0, nullptr, "unreachable"));
  Json bad_name = {{"path", "/v1/chat"}, {"headers", {{"bad name", "1"}}}};
  EXPECT_EQ(w.ask("compatible", site.url(), "main", bad_name), reply(0, nullptr, "unreachable"));
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(AskCallTest, LocalHostsByTheirAddress) {
  const std::string port = std::to_string(site.port());
  EXPECT_EQ(w.ask("compatible", "http://localhost:" + port, "", {{"path", "/v1/chat"}}),
            reply(200, {{"ok", true}}, nullptr));
  // Local, so plain http is sent; nothing listens there, as the stand-in has 127.0.0.1.
  EXPECT_EQ(w.ask("compatible", "http://127.0.0.2:" + port, "", {{"path", "/v1/chat"}}),
            reply(0, nullptr, "unreachable"));
  EXPECT_EQ(site.requests().size(), 1u);
}

// Quitting does not wait for a provider that has stopped talking: the call ends at once.
TEST_F(AskCallTest, TheStopEndsACallUnderWay) {
  kltest::SlowHttpPeer provider;
  // Dispatched by hand because ask() would block here until the answer, leaving no moment to call
  // stop.
  auto [answer, reply_seen] = recorded_answer();
  const Json args = {{"provider", "compatible"},
                     {"baseUrl", "http://127.0.0.1:" + std::to_string(provider.port())},
                     {"keyName", ""},
                     {"request", {{"path", "/v1/chat"}, {"body", nullptr}}}};
  EXPECT_TRUE(w.table.dispatch({"kl_ask_call", "main", args, {}, answer}));
  // Waits until the peer has the request, so that the stop meets a call under way and not one
  // still to begin.
  ASSERT_TRUE(provider.heard(1));
  w.context.stop();
  // Half the call's own bound of 120 seconds, so an answer in time comes from the stop and not
  // from the timeout.
  ASSERT_TRUE(reply_seen.wait_for(60000)) << "the call went on to its 120-second bound";
  EXPECT_EQ(reply_seen.json(), reply(0, nullptr, "unreachable"));
}

// The default base addresses are asked only from a network namespace of this test's own,
// where nothing leaves the computer: the call is sent and comes back "unreachable".
void default_addresses_only_unreachable() {
  platform::fake::FakeCredentialStore store;
  (void)store.set(provider_key_service(), "main", key, "t");
  AskKeysWorld w(store);
  // An empty base picks the provider's default address. "unreachable", and not "no_address" or
  // "no_key", shows that address and key were both found and the call was tried.
  for (const char* provider : {"openai", "anthropic"})
    EXPECT_EQ(w.ask(provider, "", "main", {{"path", "/v1/messages"}, {"body", {{"model", "m"}}}}),
              reply(0, nullptr, "unreachable"))
        << provider;
}

// Initialised before main, as a constant at namespace scope. A new network namespace starts with
// its loopback down, hence the ip command. The variable and suite names must match those in the
// test below.
const bool namespace_child = test::namespace_child("KL_ASK_NETNS", "ip link set lo up", "AskNamespace",
                                                   {{"DefaultAddresses", default_addresses_only_unreachable}});

TEST(AskCallDefaults, AskedOnlyFromANetworkNamespaceOfTheirOwn) {
  // Asks for exactly one passed test, so a child run that matched no test does not count as a
  // success.
  test::expect_passed_in_own_namespaces("KL_ASK_NETNS", "AskNamespace", "[  PASSED  ] 1 test.");
}

// Only inside the private bus that the enabled case starts.
TEST(DISABLED_AskKeysInKeyring, StoreCallAndDelete) {
  // gtest leaves out DISABLED_ tests in a normal run, so the store of the person's own session is
  // not touched; InARealKeyring runs this one by its name.
  AskKeysWorld w(platform::secret_service_store());
  SiteStandIn site;
  site.script({{"POST /v1/chat", Json::array({{{"status", 200}, {"json", {{"ok", true}}}}})}});
  ASSERT_EQ(w.shown(w.call("kl_ask_key_set", {{"name", "kr"}, {"secret", key}})), "null");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "kr"}})), "true");
  EXPECT_EQ(w.ask("openai", site.url(), "kr", {{"path", "/v1/chat"}}), reply(200, {{"ok", true}}, nullptr));
  // Shows the whole way of the key: set by command, kept in the keyring, read back for the call
  // and sent.
  EXPECT_EQ(site.requests().back()["headers"]["authorization"], std::string("Bearer ") + key);
  EXPECT_EQ(w.shown(w.call("kl_ask_key_delete", {{"name", "kr"}})), "null");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_has", {{"name", "kr"}})), "false");
  EXPECT_EQ(w.shown(w.call("kl_ask_key_delete", {{"name", "kr"}})), "null");
}

TEST(AskKeysKeyring, InARealKeyring) {
  // The filter names the disabled suite, so the two have to be renamed together.
  auto run = test::run_in_private_bus(test::Bus::keyring, "DISABLED_AskKeysInKeyring.*");
  EXPECT_TRUE(run.passed) << run.output;
}

}  // namespace
}  // namespace kl
