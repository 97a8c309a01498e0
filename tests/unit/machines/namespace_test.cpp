// Both LAN gates against a recording stand-in, where the addresses and names are the
// test's own: this program runs again in a network and mount namespace that it makes
// (unshare; the tests run as root), with 192.168.77.1, 10.0.0.7 and fd00::5 on its
// loopback device, its own /etc/hosts bound over the system's, no DNS to reach, and a
// proxy named in the environment that nobody listens on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "machines/gate_world.hpp"
#include "machines/machines.hpp"
#include "machines/recording_host.hpp"
#include "machines/slow_peer.hpp"
#include "support/own_namespaces.hpp"
#include "support/private_bus.hpp"

namespace kl {
namespace {

using namespace kltest;

constexpr const char* hosts_file =
    "127.0.0.1 localhost\n"
    "192.168.77.1 printer.gate.test\n"
    "192.168.77.1 mixed.gate.test\n"
    "203.0.113.7 mixed.gate.test\n";

std::string ua() { return "User-Agent: " + gate::gate_user_agent(); }

void host_fetch_sends_what_the_agent_expects() {
  Recorder agent;
  GateWorld w;
  const std::string accept = " | Accept: application/xml, text/xml";
  struct Row {
    const char* url;
    std::string answer;
    std::string seen;  // the request as the agent saw it; "" when nothing may arrive
  } rows[] = {
      {"http://10.0.0.7:5000/Mill-3/sample?from=100&count=50",
       "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>",
       "10.0.0.7:5000 GET /Mill-3/sample?from=100&count=50 HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + accept},
      {"http://10.0.0.7/probe", "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>",
       "10.0.0.7:80 GET /probe HTTP/1.1 | Host: 10.0.0.7 | " + ua() + accept},
      {"http://10.0.0.7:80/probe", "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>",
       "10.0.0.7:80 GET /probe HTTP/1.1 | Host: 10.0.0.7:80 | " + ua() + accept},
      {"http://[fd00::5]:5000/current", "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>",
       "fd00::5:5000 GET /current HTTP/1.1 | Host: [fd00::5]:5000 | " + ua() + accept},
      {"http://printer.gate.test/current", "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>",
       "192.168.77.1:80 GET /current HTTP/1.1 | Host: printer.gate.test | " + ua() + accept},
      {"http://10.0.0.7:5000/missing/current", "404 {\"content-type\":\"text/plain\"} no such thing",
       "10.0.0.7:5000 GET /missing/current HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + accept},
      {"http://10.0.0.7:5000/moved/current", "302 {\"content-type\":\"text/plain\"} ",
       "10.0.0.7:5000 GET /moved/current HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + accept},
      {"http://10.0.0.7:5000/bare/probe", "200 {} bare",
       "10.0.0.7:5000 GET /bare/probe HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + accept},
      {"http://127.0.0.1:5000/probe", "not_allowed: that is not an address on your local network", ""},
      {"http://mixed.gate.test:5000/probe", "not_allowed: that is not an address on your local network", ""},
  };
  for (const auto& r : rows) {
    const auto before = agent.requests().size();
    const int asked = w.resolver.asked;
    EXPECT_EQ(w.fetch(r.url), r.answer) << r.url;
    EXPECT_EQ(w.resolver.asked, asked + 1) << r.url << ": one resolution per request";
    if (r.seen.empty()) {
      EXPECT_EQ(agent.requests().size(), before) << r.url << ": nothing sent";
    } else {
      EXPECT_EQ(agent.requests().size(), before + 1) << r.url;
      EXPECT_EQ(agent.last(), r.seen) << r.url;
    }
  }
  EXPECT_EQ(w.fetch("http://10.0.0.7:5000/big/current").substr(0, 9), "network: ");
  EXPECT_EQ(w.fetch("http://nowhere.gate.test/probe").substr(0, 36), "network: cannot find nowhere.gate.te");
  EXPECT_EQ(w.fetch("http://10.0.0.7:5999/probe").substr(0, 9), "network: ") << "nobody listens there";
}

void machine_request_sends_what_the_host_expects() {
  Recorder printer;
  GateWorld w;
  w.store.plant(std::string(machine_key_service), "printer-1", "sekrit-key-7");
  const std::string xml = "{\"content-type\":\"text/xml; charset=utf-8\"}";
  struct Row {
    Headers headers;
    Payload body;
    std::string answer;
    std::string seen;
  } rows[] = {
      {headers({{"x-kl-url", "http://printer.gate.test/api/version"}}), Json(nullptr),
       "200 " + xml + " <seen>GET</seen>",
       "192.168.77.1:80 GET /api/version HTTP/1.1 | Host: printer.gate.test | " + ua()},
      {headers(
           {{"x-kl-url", "http://192.168.77.1:8080/api/files/local?path=x"},
            {"x-kl-method", "post"},
            {"x-kl-machine", "printer-1"},
            {"x-kl-headers", R"({"X-Api-Key":"{{key}}","accept":"application/json","Content-Type":"text/plain"})"}}),
       Bytes{'G', '1', ' ', 'X', '1'}, "200 " + xml + " <seen>POST</seen>",
       "192.168.77.1:8080 POST /api/files/local?path=x HTTP/1.1 | Host: 192.168.77.1:8080 | " + ua() +
           " | Content-Type: text/plain | X-Api-Key: sekrit-key-7 | accept: application/json | Accept-Encoding: "
           "identity"
           " | Content-Length: 5 || "
           "G1 X1"},
      {headers({{"x-kl-url", "http://[fd00::5]:80/server/info"},
                {"x-kl-machine", "printer-9"},
                {"x-kl-headers", R"({"x-api-key":"{{key}}","overwrite":"a {{key}} b"})"}}),
       Json(nullptr), "200 " + xml + " <seen>GET</seen>",
       "fd00::5:80 GET /server/info HTTP/1.1 | Host: [fd00::5] | " + ua() + " | overwrite: a {{key}} b"},
      {headers({{"x-kl-url", "http://192.168.77.1/machine/status/missing"}}), Json(nullptr),
       "404 {\"content-type\":\"text/plain\"} no such thing",
       "192.168.77.1:80 GET /machine/status/missing HTTP/1.1 | Host: 192.168.77.1 | " + ua()},
      {headers({{"x-kl-url", "http://192.168.77.1/machine/status/moved"}, {"x-kl-method", "PUT"}}), Bytes{},
       "302 {\"content-type\":\"text/plain\"} ",
       "192.168.77.1:80 PUT /machine/status/moved HTTP/1.1 | Host: 192.168.77.1 | " + ua() + " | Content-Length: 0"},
      {headers({{"x-kl-url", "http://127.0.0.1/api/version"}}), Json(nullptr),
       "not_allowed: that is not an address on your local network", ""},
      {headers({{"x-kl-url", "http://mixed.gate.test/api/version"}}), Json(nullptr),
       "not_allowed: that is not an address on your local network", ""},
  };
  for (auto& r : rows) {
    const auto before = printer.requests().size();
    const int asked = w.resolver.asked;
    const std::string answer = w.machine(r.headers, r.body);
    EXPECT_EQ(answer, r.answer);
    EXPECT_EQ(w.resolver.asked, asked + 1) << r.answer << ": one resolution per request";
    EXPECT_EQ(answer.find("sekrit"), std::string::npos);
    if (r.seen.empty()) {
      EXPECT_EQ(printer.requests().size(), before) << r.answer << ": nothing sent";
    } else {
      EXPECT_EQ(printer.requests().size(), before + 1) << r.seen;
      EXPECT_EQ(printer.last(), r.seen);
    }
  }
  EXPECT_EQ(w.machine(headers({{"x-kl-url", "http://192.168.77.1/api/files/local/big"}})).substr(0, 9), "network: ");
}

// The page names the URL and the machine apart, and a host that echoes what it was sent
// hands a key back: a key goes only to the host and port it was set for or first used
// with, and is refused before anything leaves for any other.
constexpr const char* kept_key = "kept-key-4711";

void a_machine_key_goes_only_to_its_own_host() {
  Recorder hosts;
  GateWorld w;
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", kept_key}, {"host", "192.168.77.1:8080"}}),
            "null");
  // Stored before keys kept a host: it takes the host of its first use.
  w.store.plant(std::string(machine_key_service), "printer-2", kept_key);
  const std::string elsewhere = "not_allowed: that machine's key goes only to its own host";
  const std::string ok = "200 {\"content-type\":\"text/xml; charset=utf-8\"} <seen>GET</seen>";
  // A request that carries a key asks for the answer uncoded.
  const std::string identity = " | Accept-Encoding: identity";
  struct Row {
    const char* url;
    const char* machine;  // nullptr: no key asked for
    std::string answer;
    std::string seen;  // "" when nothing may arrive
  } rows[] = {
      {"http://10.0.0.7:5000/api/version/echo", "printer-1", elsewhere, ""},
      {"http://192.168.77.1/api/version/echo", "printer-1", elsewhere, ""},            // its address, another port
      {"http://printer.gate.test:8080/api/version/echo", "printer-1", elsewhere, ""},  // its address by name
      {"http://192.168.77.1:8080/api/version", "printer-1", ok,
       "192.168.77.1:8080 GET /api/version HTTP/1.1 | Host: 192.168.77.1:8080 | " + ua() + " | x-api-key: " + kept_key +
           identity},
      {"http://10.0.0.7:5000/api/version/echo", nullptr,
       "200 {\"content-type\":\"text/plain\"} Host: 10.0.0.7:5000\n" + ua() + "\n",
       "10.0.0.7:5000 GET /api/version/echo HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua()},  // echoes, keyless
      {"http://10.0.0.7:5000/api/version", "printer-2", ok,
       "10.0.0.7:5000 GET /api/version HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + " | x-api-key: " + kept_key +
           identity},
      {"http://[fd00::5]:5000/api/version/echo", "printer-2", elsewhere, ""},
      {"http://10.0.0.7:80/api/version/echo", "printer-2", elsewhere, ""},
      {"http://10.0.0.7:5000/api/version", "printer-2", ok,
       "10.0.0.7:5000 GET /api/version HTTP/1.1 | Host: 10.0.0.7:5000 | " + ua() + " | x-api-key: " + kept_key +
           identity},
  };
  for (const auto& r : rows) {
    const auto before = hosts.requests().size();
    Headers h = headers({{"x-kl-url", r.url}});
    if (r.machine) {
      h.set("x-kl-machine", r.machine);
      h.set("x-kl-headers", R"({"x-api-key":"{{key}}"})");
    }
    const std::string answer = w.machine(std::move(h));
    EXPECT_EQ(answer, r.answer) << r.url;
    EXPECT_EQ(answer.find(kept_key), std::string::npos) << r.url;
    if (r.seen.empty()) {
      EXPECT_EQ(hosts.requests().size(), before) << r.url << ": nothing sent";
    } else {
      EXPECT_EQ(hosts.requests().size(), before + 1) << r.url;
      EXPECT_EQ(hosts.last(), r.seen) << r.url;
    }
  }
  EXPECT_EQ(w.store.secret(std::string(machine_home_service), "printer-1"), "192.168.77.1:8080");
  EXPECT_EQ(w.store.secret(std::string(machine_home_service), "printer-2"), "10.0.0.7:5000");

  // A store that cannot keep the host of a first use sends nothing.
  w.store.plant(std::string(machine_key_service), "printer-3", kept_key);
  w.store.refuse_set = "the keyring is locked";
  const auto before = hosts.requests().size();
  EXPECT_EQ(w.machine(headers({{"x-kl-url", "http://10.0.0.7:5000/api/version"},
                               {"x-kl-machine", "printer-3"},
                               {"x-kl-headers", R"({"x-api-key":"{{key}}"})"}})),
            "credential store: the keyring is locked");
  EXPECT_EQ(hosts.requests().size(), before);
}

// Quitting does not wait for a machine or an agent that has stopped talking: each gate's
// stop ends its requests under way at once.
void the_stop_ends_the_gates_requests() {
  SlowHttpPeer silent(std::nullopt, net::IpAddress::v4({10, 0, 0, 7}));
  const std::string at = "http://10.0.0.7:" + std::to_string(silent.port());
  GateWorld w;
  auto fetch = w.send("kl_host_fetch", Json{{"url", at + "/current"}});
  ASSERT_TRUE(silent.heard(1));
  w.host_fetch.stop();
  ASSERT_TRUE(fetch.wait_for(60000)) << "the fetch went on to its 15-second bound";
  EXPECT_EQ(fetch.text(), "network: the request was cancelled");

  auto request = w.send("kl_machine_request", Json(nullptr), headers({{"x-kl-url", at + "/api/version"}}));
  ASSERT_TRUE(silent.heard(2));
  w.machines.stop();
  ASSERT_TRUE(request.wait_for(60000)) << "the request went on to its 60-second bound";
  EXPECT_EQ(request.text(), "network: the request was cancelled");
}

// A host that hands back all it was sent, in its body and in its content type: the key
// reaches the host whole and comes back to the page only masked, wherever the page put
// the placeholder.
void a_machine_key_never_comes_back_to_the_page() {
  Recorder hosts;
  GateWorld w;
  const std::string key = "kept-key-4711";
  const std::string braced = "{kept}-4711";  // the placeholder and its neighbours could spell it
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", key}, {"host", "192.168.77.1:8080"}}), "null");
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-2"}, {"key", braced}, {"host", "192.168.77.1:8080"}}), "null");
  struct Row {
    const char* machine;
    std::string key, mask;
  } rows[] = {{"printer-1", key, "{{key}}"}, {"printer-2", braced, "*******"}};
  for (const auto& r : rows) {
    const std::string body = "mine: " + r.key + r.key;
    const std::string answer = w.machine(
        headers({{"x-kl-url", "http://192.168.77.1:8080/api/version/echo"},
                 {"x-kl-method", "POST"},
                 {"x-kl-machine", r.machine},
                 {"x-kl-headers", R"({"X-Api-Key":"{{key}}","accept":"{{key}}","content-type":"text/plain"})"}}),
        Bytes(body.begin(), body.end()));
    const std::string seen =
        "Host: 192.168.77.1:8080\n" + ua() + "\nX-Api-Key: " + r.key + "\naccept: " + r.key +
        "\ncontent-type: text/plain\nAccept-Encoding: identity\nContent-Length: " + std::to_string(body.size()) + "\n";
    EXPECT_EQ(hosts.last(), "192.168.77.1:8080 POST /api/version/echo HTTP/1.1 | Host: 192.168.77.1:8080 | " + ua() +
                                " | X-Api-Key: " + r.key + " | accept: " + r.key +
                                " | content-type: text/plain | Accept-Encoding: identity | Content-Length: " +
                                std::to_string(body.size()) + " || " + body)
        << r.machine << ": the host has the key";
    auto masked = [&](std::string text) {
      for (auto at = text.find(r.key); at != std::string::npos; at = text.find(r.key, at + r.mask.size()))
        text.replace(at, r.key.size(), r.mask);
      return text;
    };
    EXPECT_EQ(answer, "200 {\"content-type\":\"" + r.mask + "\"} " + masked(seen + body)) << r.machine;
    EXPECT_EQ(answer.find(r.key), std::string::npos) << r.machine;
  }
}

// A host that codes its answer though it was asked for none: the page reads the answer as
// the host meant it, the key masked, whatever coding the host chose, or an error when the
// coding is one the gate cannot search; never the coded bytes, which a page could undo.
void a_machine_key_stays_masked_in_a_coded_answer() {
  Recorder hosts;
  GateWorld w;
  const std::string key = R"(quo"te\back-0815)";
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", key}, {"host", "192.168.77.1:8080"}}), "null");
  const std::string at = "http://192.168.77.1:8080/api/version/";
  const std::string seen = "Host: 192.168.77.1:8080\n" + ua() + "\nX-Api-Key: " + key + "\nAccept-Encoding: identity\n";
  const std::string echoed = "200 {\"content-type\":\"text/plain\"} " + gate::without_secret(seen, key);
  const std::string too_large = "network: the answer is larger than 8388608 bytes";
  const std::string zeros = "200 {\"content-type\":\"text/plain\"} " + std::string(gate::answer_cap, '\0');
  struct Row {
    std::string path;
    std::string answer;
  } rows[] = {
      {"echo", echoed},
      {"echo?coded=gzip", echoed},
      {"echo?coded=x-gzip", echoed},
      {"echo?coded=deflate", echoed},
      {"echo?coded=raw-deflate", echoed},
      {"echo?coded=two-members", echoed},
      {"echo?coded=deflate,gzip", echoed},
      {"echo?coded=gzip,gzip,gzip,gzip", echoed},
      {"echo?coded=gzip&via=transfer",
       "network: the answer came in the gzip transfer coding, which cannot be searched for the machine's key"},
      {"echo?coded=gzip,gzip,gzip,gzip,gzip", "network: the answer is coded more than 4 times over"},
      {"echo?coded=br", "network: the answer came in the br coding, which cannot be searched for the machine's key"},
      {"echo?coded=cut-gzip", "network: the answer's gzip coding is broken"},
      {"zeros?coded=gzip&n=8388608", zeros},
      {"zeros?coded=gzip&n=8388609", too_large},
      {"zeros?coded=deflate&n=8388609", too_large},
  };
  for (const auto& r : rows) {
    const std::string answer = w.machine(headers(
        {{"x-kl-url", at + r.path}, {"x-kl-machine", "printer-1"}, {"x-kl-headers", R"({"X-Api-Key":"{{key}}"})"}}));
    EXPECT_EQ(answer.size(), r.answer.size()) << r.path;
    EXPECT_TRUE(answer == r.answer) << r.path << ": " << answer.substr(0, 400);
    EXPECT_EQ(answer.find(key), std::string::npos) << r.path;
    EXPECT_NE(hosts.last().find(" | X-Api-Key: " + key + " | Accept-Encoding: identity"), std::string::npos)
        << r.path << ": " << hosts.last();
  }
}

// The keyring's own bus, started from inside the namespace so the key can reach the stand-in.
void machine_keys_in_a_real_keyring() {
  auto run = test::run_in_private_bus(test::Bus::keyring, "DISABLED_MachineKeysInKeyring.*");
  EXPECT_TRUE(run.passed) << run.output;
}

const bool namespace_child = [] {
  const char* dir = std::getenv("KL_GATE_NETNS");
  if (!dir) return false;
  std::string hosts = std::string(dir) + "/hosts";
  test::write_text(hosts, hosts_file);
  const std::string setup =
      "ip link set lo up && ip addr add 192.168.77.1/32 dev lo && ip addr add 10.0.0.7/32 dev lo && "
      "ip -6 addr add fd00::5/128 dev lo nodad && mount --bind " +
      hosts + " /etc/hosts";
  if (std::system(setup.c_str()) != 0) _exit(4);
  // The keyring's run is a child of this one, in this namespace already.
  ::unsetenv("KL_GATE_NETNS");
  // Were a proxy from the environment taken, every request would die on this closed port.
  ::setenv("http_proxy", "http://192.168.77.1:3999", 1);
  ::setenv("HTTP_PROXY", "http://192.168.77.1:3999", 1);
  test::register_namespace_cases(
      "GateNamespace", {{"HostFetchSendsWhatTheAgentExpects", host_fetch_sends_what_the_agent_expects},
                        {"MachineRequestSendsWhatTheHostExpects", machine_request_sends_what_the_host_expects},
                        {"AMachineKeyGoesOnlyToItsOwnHost", a_machine_key_goes_only_to_its_own_host},
                        {"TheStopEndsTheGatesRequests", the_stop_ends_the_gates_requests},
                        {"AMachineKeyNeverComesBackToThePage", a_machine_key_never_comes_back_to_the_page},
                        {"AMachineKeyStaysMaskedInACodedAnswer", a_machine_key_stays_masked_in_a_coded_answer},
                        {"MachineKeysInARealKeyring", machine_keys_in_a_real_keyring}});
  return true;
}();

TEST(LanGates, InANetworkNamespaceOfTheirOwn) {
  test::TempFolder dir;
  const auto out = test::run_in_own_namespaces("KL_GATE_NETNS", dir.str(), "GateNamespace");
  EXPECT_NE(out.find("[  PASSED  ] 7 tests."), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
  // Nothing the shell logged or the run reported carries the key.
  EXPECT_EQ(out.find(kept_key), std::string::npos) << out;
}

}  // namespace
}  // namespace kl
