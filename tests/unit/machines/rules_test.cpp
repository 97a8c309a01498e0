// The LAN gates' rules as tables: the authority both gates read, the address rule, the
// printer-host paths, headers and keys, and the order of refusals (a refusal before
// resolution asks the resolver nothing).
#include <gtest/gtest.h>

#include "machines/gate.hpp"
#include "machines/gate_world.hpp"
#include "machines/machines.hpp"

namespace kl {
namespace {

using namespace kltest;

// Every result is flattened to one string, so a single comparison covers both the parsed fields
// and the error. A missing port becomes 80 with the flag 0, while an explicit 80 has the flag 1.
// The upper edge is 65535; 70000 is a bad port, but port 0 is reported as a bad address, as an
// empty host is. A leading plus is accepted only with digits after it.
TEST(GateAuthority, HostAndPort) {
  struct Row {
    const char* authority;
    const char* expected;  // "host port given" or the error
  } rows[] = {
      {"192.168.1.30:5000", "192.168.1.30 5000 1"},
      {"192.168.1.30", "192.168.1.30 80 0"},
      {"[fd00::5]:5000", "fd00::5 5000 1"},
      {"[fd00::5]:80", "fd00::5 80 1"},
      {"[fd00::5]", "bad port"},  // the last ":" is inside the brackets
      {"host:+8080", "host 8080 1"},
      {"host:70000", "bad port"},
      {"host:65535", "host 65535 1"},
      {"host:-1", "bad port"},
      {"host: 80", "bad port"},
      {"host:", "bad port"},
      {"host:+", "bad port"},
      {":80", "bad address"},
      {"host:0", "bad address"},
      {"", "bad address"},
      {"[]", "bad address"},
      {"a]:80", "a]:80 80 0"},  // a "]" without "[" before the colon: no port, all host
      {"printer.lan:8080", "printer.lan 8080 1"},
  };
  for (const auto& r : rows) {
    auto got = gate::parse_authority(r.authority);
    std::string shown =
        got ? got->host + " " + std::to_string(got->port) + " " + (got->port_given ? "1" : "0") : got.error();
    EXPECT_EQ(shown, r.expected) << r.authority;
  }
}

TEST(GateAddress, LanRule) {
  struct Row {
    const char* ip;
    bool lan;
  } rows[] = {
      {"10.0.0.7", true},         {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.77.1", true},     {"169.254.3.4", true}, {"127.0.0.1", false},     {"127.9.9.9", false},
      {"8.8.8.8", false},         {"0.0.0.0", false},    {"fd00::5", true},        {"fc00::1", true},
      {"fe80::1", true},          {"febf::1", true},     {"fec0::1", false},       {"::1", false},
      {"::ffff:10.0.0.7", false},  // mapped: never, whatever it carries
      {"2001:db8::1", false},
  };
  // The parse result is dereferenced without a check, so each row must hold a valid address
  // literal.
  for (const auto& r : rows) EXPECT_EQ(gate::is_lan_address(*net::IpAddress::parse(r.ip)), r.lan) << r.ip;
}

// The mask must not help to spell the key again. With the key "}Z", masking "}ZZ" as the
// placeholder would give "{{key}}Z", which still ends in "}Z", so seven stars are used. A key that
// also has a star gets seven hashes, and one with a hash too gets seven \x01 characters. Two hits
// of "k*}" therefore show as fourteen hashes.
TEST(GateAnswer, AKeyIsMaskedWhereverItStands) {
  struct Row {
    const char* text;
    const char* key;
    // The \x01 row splits its literal before the final b because a hex escape takes every hex
    // digit that follows, and "\x01b" would be a single character.
    const char* shown;
    const char* why;
  } rows[] = {
      {"x-api-key: s3cr3t\naccept: s3cr3t", "s3cr3t", "x-api-key: {{key}}\naccept: {{key}}", "each occurrence"},
      {"s3cr3ts3cr3t", "s3cr3t", "{{key}}{{key}}", "back to back"},
      {"s3cr3", "s3cr3t", "s3cr3", "a part of the key is no key"},
      {"aaa", "aa", "{{key}}a", "overlapping: left to right"},
      {"}ZZ", "}Z", "*******Z", "a brace in the key: the placeholder and a Z would spell it"},
      {"{{key}}", "key", "{{*******}}", "a key the placeholder holds"},
      {"k*}k*}", "k*}", "##############", "a key with a star and a brace"},
      {"a}*# b", "}*# ",
       "a\x01\x01\x01\x01\x01\x01\x01"
       "b",
       "a brace, a star, a hash and a blank in the key"},
      {"nothing here", "s3cr3t", "nothing here", "no key in it"},
      {"", "s3cr3t", "", "an empty answer"},
  };
  for (const auto& r : rows) {
    const std::string shown = gate::without_secret(r.text, r.key);
    EXPECT_EQ(shown, r.shown) << r.why;
    // Checked apart from the expected text, so a row whose expectation itself contained the key
    // would fail too.
    EXPECT_EQ(shown.find(r.key), std::string::npos) << r.why;
  }
  // An empty key is found at position 0 of any text, so it must mean nothing to mask. It is tested
  // outside the table because the loop's second check could never pass for it.
  EXPECT_EQ(gate::without_secret("no key asked for", ""), "no key asked for");
}

// Covers the small text rules that the machine gate builds on, each called directly without a
// GateWorld, so no store or resolver is involved.
TEST(MachineGate, PathsHostHeaderAndKeys) {
  struct PathRow {
    const char* path;
    bool allowed;
  } paths[] = {
      {"/api/version", true},
      {"/api/files/local?path=x", true},
      {"/api/v1/files/usb/a.gcode", true},
      {"/server/files/upload", true},
      {"/machine/file/gcodes/x", true},
      {"/API/version", false},
      {"/status", false},
      {"/api/v1/files/usb", false},
  };
  // Matching is case-sensitive and may need more than the bare prefix: "/api/v1/files/usb/a.gcode"
  // passes, but "/api/v1/files/usb" without a file after it does not.
  for (const auto& r : paths) EXPECT_EQ(machine_path_allowed(r.path), r.allowed) << r.path;

  // Port 80 is left out of the header and any other port is written. An IPv6 host gets its
  // brackets back, as its own colons would otherwise read as a port separator.
  EXPECT_EQ(machine_host_header("192.168.1.20", 8080), "192.168.1.20:8080");
  EXPECT_EQ(machine_host_header("fd00::5", 80), "[fd00::5]");
  EXPECT_EQ(machine_host_header("printer.lan", 80), "printer.lan");

  // A key has 1 to 200 characters and no blank; 200 and 201 pin the upper edge.
  EXPECT_TRUE(machine_key_text_ok("k"));
  EXPECT_TRUE(machine_key_text_ok(std::string(200, 'k')));
  EXPECT_FALSE(machine_key_text_ok(std::string(201, 'k')));
  EXPECT_FALSE(machine_key_text_ok("a key"));
  EXPECT_FALSE(machine_key_text_ok(""));

  // Each edge of the control ranges, and the first character past them.
  const std::pair<std::string, bool> values[] = {
      {"plain text", true}, {"a\x1f", false},     {"a\x20", true},      {"a\x7e", true},     {"a\x7f", false},
      {"a\xc2\x80", false}, {"a\xc2\x85", false}, {"a\xc2\x9f", false}, {"a\xc2\xa0", true}, {"a\xc3\xa9", true},
  };
  // The two-byte rows are UTF-8: C2 80 to C2 9F encode the controls U+0080 to U+009F, and C2 A0 is
  // the first character after them. Text beyond ASCII is therefore allowed, as the C3 A9 row
  // shows.
  for (const auto& [value, ok] : values) EXPECT_EQ(header_value_ok(value), ok) << value;
}

// Most rows break one rule and keep the rest valid, so the error names the check that fired. An
// empty x-kl-method is refused, whereas the rows that leave it out get past the method check. The
// path rows show that "..", a fragment, a blank and a backslash are refused even under an
// otherwise permitted prefix.
TEST(MachineGate, RefusalsAskNothing) {
  struct Row {
    Headers headers;
    const char* error;
  } rows[] = {
      {headers({{"x-kl-method", "DELETE"}, {"x-kl-url", "http://10.0.0.7/api/version"}}),
       "not_allowed: GET, POST and PUT only"},
      {headers({{"x-kl-method", ""}, {"x-kl-url", "http://10.0.0.7/api/version"}}),
       "not_allowed: GET, POST and PUT only"},
      {headers({}), "missing url"},
      {headers({{"x-kl-url", "https://10.0.0.7/api/version"}}), "not_allowed: plain http to a local machine only"},
      {headers({{"x-kl-url", "http://10.0.0.7"}}), "not_allowed: no path"},
      {headers({{"x-kl-url", "http://[fd00::5]/api/version"}}), "bad port"},
      {headers({{"x-kl-url", "http://10.0.0.7:70000/api/version"}}), "bad port"},
      {headers({{"x-kl-url", "http://:80/api/version"}}), "bad address"},
      {headers({{"x-kl-url", "http://10.0.0.7/api/files/local/a..b.gcode"}}),
       "not_allowed: that is not a machine upload path"},
      {headers({{"x-kl-url", "http://10.0.0.7/server/files/upload#x"}}),
       "not_allowed: that is not a machine upload path"},
      {headers({{"x-kl-url", "http://10.0.0.7/API/version"}}), "not_allowed: that is not a machine upload path"},
      {headers({{"x-kl-url", "http://10.0.0.7/api/version x"}}), "not_allowed: that is not a machine upload path"},
      {headers({{"x-kl-url", "http://10.0.0.7/api\\version"}}), "not_allowed: that is not a machine upload path"},
  };
  GateWorld w;
  for (const auto& r : rows) EXPECT_EQ(w.machine(r.headers), r.error) << r.error;
  // One world serves all rows, so this count covers the whole table: a single lookup in any of
  // them would make it nonzero.
  EXPECT_EQ(w.resolver.asked, 0);

  GateWorld off(false);
  // This request has a bad method and no URL, yet the answer is the off message, so the switch is
  // checked before anything in the request.
  EXPECT_EQ(off.machine(headers({{"x-kl-method", "DELETE"}})), "off: not the suite");
}

// Refusals after the resolution of a literal (which asks no server) and before anything is sent.
TEST(MachineGate, HeaderRefusals) {
  struct Row {
    const char* headers;
    const char* error;
  } rows[] = {
      {"[]", "bad headers"},
      {"null", "bad headers"},
      {"", "bad headers"},
      {"{\"Authorization\":\"x\"}", "not_allowed: header Authorization"},
      {"{\"accept\":5}", "bad header value"},
      {"{\"accept\":\"a\\u0001b\"}", "bad header value"},
      {"{\"accept\":\"a\\u0085b\"}", "bad header value"},
      {"{\"x-api-key\":\"{{key}}\"}", "bad machine id"},  // the placeholder without x-kl-machine
  };
  // The address used below lies in the 10.x range, so the address rule lets it through and the
  // refusal comes from the headers.
  GateWorld w;
  for (const auto& r : rows)
    EXPECT_EQ(w.machine(headers({{"x-kl-url", "http://10.255.255.1:9/api/version"}, {"x-kl-headers", r.headers}})),
              r.error)
        << r.headers;
  // Without x-kl-headers there is nothing to refuse but the address: one public, then one
  // loopback.
  EXPECT_EQ(w.machine(headers({{"x-kl-url", "http://8.8.8.8/api/version"}})),
            "not_allowed: that is not an address on your local network");
  EXPECT_EQ(w.machine(headers({{"x-kl-url", "http://127.0.0.1/api/version"}})),
            "not_allowed: that is not an address on your local network");
}

// The rows share one world and run in order, each relying on what the earlier ones stored, so
// moving a row can change its expected answer. Setting a key is refused from the "app-mill-1"
// window, but asking for and forgetting one work from there. Ids that are too short or too long,
// start with a dash or hold a capital are refused.
TEST(MachineGate, KeyCommands) {
  struct Row {
    const char* command;
    Json args;
    const char* window;
    const char* expected;
  } rows[] = {
      {"kl_machine_key_has", {{"id", "printer-1"}}, "main", "false"},
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", "a key"}}, "main", "bad key"},
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", std::string(201, 'k')}}, "main", "bad key"},
      {"kl_machine_key_set",
       {{"id", "printer-1"}, {"key", "k1"}},
       "app-mill-1",
       "not_allowed: keys are set in Studio's own window"},
      {"kl_machine_key_set", {{"id", "ab"}, {"key", "k1"}}, "main", "bad machine id"},
      {"kl_machine_key_set", {{"id", "-printer"}, {"key", "k1"}}, "main", "bad machine id"},
      {"kl_machine_key_set", {{"id", "Printer1"}, {"key", "k1"}}, "main", "bad machine id"},
      {"kl_machine_key_has", {{"id", std::string(42, 'a')}}, "main", "bad machine id"},
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}, {"host", "[fd00::5]"}}, "main", "bad port"},
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}, {"host", "10.0.0.7:65536"}}, "main", "bad port"},
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}, {"host", ":80"}}, "main", "bad address"},
      {"kl_machine_key_has", {{"id", "printer-1"}}, "main", "false"},  // none of those stored a key
      {"kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}}, "main", "null"},
      {"kl_machine_key_has", {{"id", "printer-1"}}, "app-mill-1", "true"},
      {"kl_machine_key_forget", {{"id", "printer-1"}}, "app-mill-1", "null"},
      {"kl_machine_key_has", {{"id", "printer-1"}}, "main", "false"},
      {"kl_machine_key_forget", {{"id", "printer-1"}}, "main", "null"},  // gone already
  };
  GateWorld w;
  for (const auto& r : rows) EXPECT_EQ(w.key(r.command, r.args, r.window), r.expected) << r.command << r.args;

  // A store that fails: set and forget say so, has answers false.
  w.store.plant(std::string(machine_key_service), "printer-2", "k2");
  // Planted first, so there is a real key that the failing forget and set could have damaged.
  w.store.refuse_all = "the keyring is locked";
  EXPECT_EQ(w.key("kl_machine_key_forget", {{"id", "printer-2"}}), "credential store: the keyring is locked");
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-2"}, {"key", "k"}}),
            "credential store: the keyring is locked");
  // The has command has no way to report a store failure: false here means "could not tell" as
  // well as "no key", although printer-2 does have one.
  EXPECT_EQ(w.key("kl_machine_key_has", {{"id", "printer-2"}}), "false");
  w.store.refuse_all.clear();
  // The old value is still there, so neither the refused forget nor the refused set of "k" changed
  // it.
  EXPECT_EQ(w.store.secret(std::string(machine_key_service), "printer-2"), "k2");

  // With the gate off, even the has command gives the off message instead of true or false.
  GateWorld off(false);
  for (const char* command : {"kl_machine_key_set", "kl_machine_key_has", "kl_machine_key_forget"})
    EXPECT_EQ(off.key(command, {{"id", "printer-1"}, {"key", "k1"}}), "off: not the suite") << command;
}

// The host a key is set for, as it is kept: lower case, an address in its standard form,
// always with the port; a key set again without one is kept for its first use.
TEST(MachineGate, KeysKeepTheHostTheyWereSetFor) {
  // The host is Json so that a row can pass null, which counts as no host given; nullopt then
  // means that no host entry may remain.
  struct Row {
    Json host;
    std::optional<std::string> kept;
  } rows[] = {
      {"192.168.1.20:8080", "192.168.1.20:8080"},    {"192.168.1.20", "192.168.1.20:80"},
      {"Printer.LOCAL:+8080", "printer.local:8080"}, {"[FD00:0::5]:80", "[fd00::5]:80"},
      {"10.0.0.7:65535", "10.0.0.7:65535"},          {nullptr, std::nullopt},
  };
  GateWorld w;
  const std::string hosts(machine_home_service);
  w.store.plant(hosts, "printer-1", "10.9.9.9:80");  // an earlier key's
  for (const auto& r : rows) {
    EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}, {"host", r.host}}), "null") << r.host;
    EXPECT_EQ(w.store.secret(hosts, "printer-1"), r.kept) << r.host;
  }
  // The null row left no host behind, so one is stored again here; otherwise the check after the
  // forget would pass without anything having been removed.
  EXPECT_EQ(w.key("kl_machine_key_set", {{"id", "printer-1"}, {"key", "k1"}, {"host", "10.0.0.7"}}), "null");
  EXPECT_EQ(w.key("kl_machine_key_forget", {{"id", "printer-1"}}), "null");
  EXPECT_EQ(w.store.secret(hosts, "printer-1"), std::nullopt) << "forgotten with its key";
  EXPECT_EQ(w.store.secret(std::string(machine_key_service), "printer-1"), std::nullopt);
}

}  // namespace
}  // namespace kl
