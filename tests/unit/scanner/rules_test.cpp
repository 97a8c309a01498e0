// The scanner rules, fed as the browser's events: which services are listed and how,
// the path and size gates of a request, and the browse window.
#include <gtest/gtest.h>

#include "machines/slow_peer.hpp"
#include "platform/commands.hpp"
#include "platform/fake/fake_mdns.hpp"
#include "scanner/commands.hpp"
#include "scanner/scanner.hpp"

namespace kl {
namespace {

using mdns::ResolvedService;
using mdns::TxtEntry;

// Each text must be a valid address, since the parse result is dereferenced unchecked. The order
// is kept, because the rows on choosing an address depend on which comes first.
std::vector<net::IpAddress> at(std::initializer_list<const char*> texts) {
  std::vector<net::IpAddress> out;
  for (auto t : texts) out.push_back(*net::IpAddress::parse(t));
  return out;
}

// Host and port are the same for each service, so a row differs only in its instance, addresses,
// TXT entries and origin. The full name built here is what the expected records show as the id
// when no usable uuid is given.
ResolvedService scanner(const char* instance, std::vector<net::IpAddress> addresses, std::vector<TxtEntry> txt,
                        bool from_this_computer = false) {
  ResolvedService s;
  s.instance = instance;
  s.full_name = std::string(instance) + "._uscan._tcp.local.";
  s.host = "scanner.local.";
  s.port = 8080;
  s.addresses = std::move(addresses);
  s.txt = std::move(txt);
  s.from_this_computer = from_this_computer;
  return s;
}

// The one record a service gives, or "left out".
std::string listed(const ResolvedService& s) {
  // A new list for each call keeps the rows apart: an id seen in one cannot push out the next. The
  // record is compared as dumped text, so the rows pin the order of its keys as well as the
  // values.
  ScannerList list;
  list.add(s);
  return list.answer().empty() ? "left out" : list.answer()[0].dump();
}

// The TXT rows show cleaning first, then fallback. "{1234-ab CD}" loses its braces and blank and
// becomes "1234-abCD"; "/eSCL/" loses its outer slashes. A missing, valueless or non-UTF-8 uuid
// gives way to the full name, and a missing, empty or non-UTF-8 "ty" to the instance. A uuid that
// cleaning empties leaves the service out instead. So does an "rs" with "..", an inner blank or 65
// characters, while a missing one becomes "eSCL".
TEST(ScannerRules, ServicesFedAsBrowserEvents) {
  const auto lan = at({"192.168.1.20"});
  struct Row {
    ResolvedService service;
    std::string seen;
  } rows[] = {
      {scanner("Office", lan,
               {{"uuid", "{1234-ab CD}"},
                {"ty", "Office Scanner"},
                {"rs", "/eSCL/"},
                {"is", "platen,adf"},
                {"cs", "color,grayscale"},
                {"pdl", "application/pdf"}}),
       R"({"id":"1234-abCD","name":"Office Scanner","host":"192.168.1.20","port":8080,"rs":"eSCL",)"
       R"("sources":"platen,adf","colors":"color,grayscale","formats":"application/pdf"})"},
      {scanner("Hall", lan, {}),
       R"({"id":"Hall._uscan._tcp.local.","name":"Hall","host":"192.168.1.20","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Root", lan, {{"rs", " \xC2\xA0/scan/v2/ "}, {"uuid", std::nullopt}, {"ty", ""}}),
       R"({"id":"Root._uscan._tcp.local.","name":"Root","host":"192.168.1.20","port":8080,"rs":"scan/v2",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Up", lan, {{"rs", "../x"}}), "left out"},
      {scanner("Long", lan, {{"rs", std::string(65, 'a')}}), "left out"},
      {scanner("Blank", lan, {{"rs", "e SCL"}}), "left out"},
      {scanner("Bytes", lan, {{"ty", "\xFF\xFE"}, {"uuid", "\xC3"}}),
       R"({"id":"Bytes._uscan._tcp.local.","name":"Bytes","host":"192.168.1.20","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Mixed", at({"fd00::20", "10.0.0.20"}), {}),
       R"({"id":"Mixed._uscan._tcp.local.","name":"Mixed","host":"10.0.0.20","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Link", at({"fe80::1", "192.168.1.20"}), {}),
       R"({"id":"Link._uscan._tcp.local.","name":"Link","host":"192.168.1.20","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("LinkOnly", at({"fe80::1"}), {}), "left out"},
      {scanner("Public", at({"203.0.113.9", "2001:db8::1"}), {}), "left out"},
      {scanner("Six", at({"fd00::20"}), {}),
       R"({"id":"Six._uscan._tcp.local.","name":"Six","host":"fd00::20","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Here", at({"127.0.0.1"}), {}, true),
       R"({"id":"Here._uscan._tcp.local.","name":"Here","host":"127.0.0.1","port":8080,"rs":"eSCL",)"
       R"("sources":"","colors":"","formats":""})"},
      {scanner("Elsewhere", at({"127.0.0.1"}), {}), "left out"},
      {scanner("NoId", lan, {{"uuid", "{ }"}}), "left out"},  // a uuid with nothing left of it
  };
  for (const auto& r : rows) EXPECT_EQ(listed(r.service), r.seen) << r.service.instance;

  // Each text is longer than its limit: 100 characters for the id, 120 for the name, 200 for the
  // sources, 400 for the formats. The name shows that control characters go before the cut: "A"
  // and 119 of the 130 n's make 120, where cutting first would leave only 118. The sources end in
  // a two-byte character, so the 200 characters kept are 201 bytes.
  auto long_texts = scanner("Texts", lan,
                            {{"uuid", std::string(150, 'u')},
                             {"ty", "A\x01" + std::string(130, 'n')},
                             {"is", std::string(199, 'i') + "\xC3\xA9" + "more"},
                             {"pdl", std::string(500, 'p')}});
  ScannerList list;
  list.add(long_texts);
  const auto& info = list.answer()[0];
  EXPECT_EQ(info["id"], std::string(100, 'u'));
  EXPECT_EQ(info["name"], "A" + std::string(119, 'n')) << "control characters dropped, 120 characters";
  EXPECT_EQ(info["sources"], std::string(199, 'i') + "\xC3\xA9") << "200 characters, not bytes";
  EXPECT_EQ(info["formats"], std::string(400, 'p'));
}

// "{abc}" and "a b c" are both cleaned to "abc", so the second service is a duplicate although its
// name and address differ. The first host stays, and found() is keyed by the cleaned id.
TEST(ScannerRules, OneRecordPerIdFirstWins) {
  ScannerList list;
  list.add(scanner("One", at({"192.168.1.20"}), {{"uuid", "{abc}"}}));
  list.add(scanner("Two", at({"192.168.1.21"}), {{"uuid", "a b c"}}));
  ASSERT_EQ(list.answer().size(), 1u);
  EXPECT_EQ(list.answer()[0]["host"], "192.168.1.20");
  EXPECT_EQ(list.found().at("abc").port, 8080);
}

TEST(ScannerRules, OneBrowseListsAtMost64) {
  ScannerList list;
  // Without a uuid the id comes from the full name, so different names make different ids. The
  // shared address does not make them duplicates.
  auto nth = [](std::size_t i) { return "S" + std::to_string(i); };
  // The bound is inclusive on purpose: S0 to S64 are 65 services, one more than fits.
  for (std::size_t i = 0; i <= ScannerList::max_scanners; ++i) {
    auto name = nth(i);
    list.add(scanner(name.c_str(), at({"192.168.1.20"}), {}));
  }
  ASSERT_EQ(ScannerList::max_scanners, 64u);
  EXPECT_EQ(list.answer().size(), 64u) << "the 64th is listed, the 65th left out";
  EXPECT_EQ(list.found().size(), 64u);
  EXPECT_EQ(list.answer()[63]["name"], nth(63));
  // The service past the limit must be missing from the lookup too, not just from the answer.
  EXPECT_FALSE(list.found().contains(nth(64) + "._uscan._tcp.local."));
}

TEST(ScannerRules, AddressAndPathRules) {
  struct AddressRow {
    const char* ip;
    bool is_private;
  } addresses[] = {
      {"10.1.2.3", true},        {"127.0.0.1", true},   {"172.16.0.1", true},  {"172.32.0.1", false},
      {"192.168.0.1", true},     {"169.254.1.1", true}, {"8.8.8.8", false},    {"::1", true},
      {"fd00::1", true},         {"fe80::1", true},     {"fec0::1", false},    {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false}, {"::", false},         {"::10.0.0.1", false}, {"ff02::fb", false},
      {"2001:db8::1", false},
  };
  for (const auto& r : addresses) EXPECT_EQ(is_private_addr(*net::IpAddress::parse(r.ip)), r.is_private) << r.ip;
  const auto list = at({"8.8.8.8", "10.0.0.1", "1.1.1.1", "fd00::1"});
  auto it = next_private_addr(list.begin(), list.end());
  EXPECT_EQ(it->text(), "10.0.0.1");
  EXPECT_EQ(next_private_addr(it + 1, list.end())->text(), "fd00::1");
  EXPECT_EQ(next_private_addr(list.begin() + 3 + 1, list.end()), list.end());

  // This looks at characters only. The empty text passes here, yet a request with an empty path is
  // refused further down. Refusing "?" and "%" keeps out queries and escapes.
  for (auto ok : {"eSCL/ScanJobs", "a-b_c.d/1", ""}) EXPECT_TRUE(scanner_path_chars(ok)) << ok;
  for (auto bad : {"a b", "a?x=1", "a%20", "a\\b", "caf\xC3\xA9"}) EXPECT_FALSE(scanner_path_chars(bad)) << bad;
}

// Only a missing value gives the default of 2500 ms. A given one is held between 200 and 8000, so
// 0 counts as given and becomes 200.
TEST(ScannerRules, BrowseWindow) {
  struct Row {
    std::optional<std::uint64_t> ms;
    long expected;
  } rows[] = {{std::nullopt, 2500}, {0, 200}, {50, 200}, {200, 200}, {3000, 3000}, {8000, 8000}, {20000, 8000}};
  for (const auto& r : rows) EXPECT_EQ(scanner_browse_window(r.ms).count(), r.expected) << r.ms.value_or(0);
}

// The commands over the in-memory browser.
struct ScannerWorld {
  // Shared with the registry, so a test can go on changing the network after the browser was
  // handed out.
  std::shared_ptr<platform::fake::FakeMdns> mdns = std::make_shared<platform::fake::FakeMdns>();
  // While this is not empty, creating the browser fails with this text. The factory reads it at
  // each call, so a test can set or clear it midway.
  std::string refuse_create;
  Runtime runtime{2, 2};
  ScannerRegistry scanners{[this]() -> Result<std::shared_ptr<mdns::Mdns>> {
    if (!refuse_create.empty()) return fail(refuse_create);
    return std::shared_ptr<mdns::Mdns>(mdns);
  }};
  // The order of the members matters: the context refers to the runtime and the scanners declared
  // above it, and members are destroyed in reverse.
  ScannerCommands context{runtime, scanners};
  CommandTable table{runtime};

  ScannerWorld() { table.add(scanner_commands(context)); }
  // The destructor's body runs before any member is destroyed, so the runtime is stopped while the
  // commands and the registry still exist.
  ~ScannerWorld() { runtime.stop(); }

  // Sends one command and waits for its answer. A missing answer fails the test here, but the
  // reply is returned all the same.
  RecordedReply call(const std::string& name, Json args) {
    CommandCall c;
    c.name = name;
    c.window = "app-korvelin-1";
    c.payload = std::move(args);
    auto [answer, reply] = recorded_answer();
    c.answer = answer;
    table.dispatch(std::move(c));
    EXPECT_TRUE(reply.wait_for(60000)) << name;
    return reply;
  }
};

TEST(ScannerCommands, ArgumentsAndRefusalsBeforeTheNetwork) {
  ScannerWorld w;
  // The browse that follows makes "office" known with the default "eSCL" root, which the request
  // rows below rely on.
  w.mdns->announce("_uscan._tcp.local.", scanner("Office", at({"192.168.77.1"}), {{"uuid", "office"}}));
  EXPECT_EQ(w.call("kl_scanners_browse", {{"args", {{"ms", 200u}}}}).json()[0]["id"], "office");
  EXPECT_TRUE(w.mdns->searches().empty()) << "the search ended with the browse";

  // A path must be the scanner's root or lie below it, so "/eSCLx" fails although it starts with
  // the same letters. The long path holds only allowed characters and is refused for its length, 6
  // + 508 = 514. The body is one byte over 64 KiB (65536), and "get" shows that the method's case
  // matters.
  struct Row {
    const char* command;
    Json args;
    std::string answer;
  } rows[] = {
      {"kl_scanners_browse", Json::object(),
       "invalid args `args` for command `kl_scanners_browse`: command kl_scanners_browse missing required key args"},
      {"kl_scanners_browse",
       {{"args", {{"ms", -5}}}},
       "invalid args `args` for command `kl_scanners_browse`: invalid type: integer `-5`, expected an unsigned "
       "integer"},
      {"kl_scanners_browse",
       {{"args", {{"ms", 2.5}}}},
       "invalid args `args` for command `kl_scanners_browse`: invalid type: floating point `2.5`, expected an "
       "unsigned integer"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}}}},
       "invalid args `args` for command `kl_scanner_request`: missing field `path`"},
      {"kl_scanner_request",
       {{"args", {{"id", "other"}, {"method", "GET"}, {"path", "/eSCL"}}}},
       "not_found: that scanner was not found on this network; look again"},
      {"kl_scanner_request", {{"args", {{"id", "office"}, {"method", "GET"}, {"path", ""}}}}, "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCLx"}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/other/eSCL"}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCL/../x"}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCL/ScanJobs?x=1"}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCL/Scan Jobs"}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCL/" + std::string(508, 'a')}}}},
       "not_allowed: path"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "eSCL"}, {"body", std::string(65537, 'x')}}}},
       "size: settings over 64 KiB"},
      {"kl_scanner_request",
       {{"args", {{"id", "office"}, {"method", "get"}, {"path", "eSCL"}}}},
       "not_allowed: method"},
  };
  // The arguments are cut to 120 characters in a failure, as one row carries a body of 65537.
  for (const auto& r : rows) EXPECT_EQ(w.call(r.command, r.args).text(), r.answer) << r.args.dump().substr(0, 120);

  // Each browse replaces what the last one found, even when it finds nothing, so "office" is no
  // longer known.
  w.mdns->clear_network();
  EXPECT_EQ(w.call("kl_scanners_browse", {{"args", {{"ms", 200u}}}}).text(), "[]");
  EXPECT_EQ(w.call("kl_scanner_request", {{"args", {{"id", "office"}, {"method", "GET"}, {"path", "eSCL"}}}}).text(),
            "not_found: that scanner was not found on this network; look again")
      << "an id of an earlier browse";
}

// Quitting does not wait for a scanner that has stopped talking: the request ends at once.
TEST(ScannerCommands, TheStopEndsARequestUnderWay) {
  ScannerWorld w;
  kltest::SlowHttpPeer scanner;
  // Put straight into the registry, without a browse, so that the id leads to the local peer's own
  // port.
  w.scanners.replace({{"office", {net::IpAddress::v4({127, 0, 0, 1}), scanner.port(), "eSCL"}}});
  CommandCall c;
  c.name = "kl_scanner_request";
  c.window = "app-korvelin-1";
  c.payload = Json{{"args", {{"id", "office"}, {"method", "GET"}, {"path", "/eSCL/ScannerStatus"}}}};
  auto [answer, reply] = recorded_answer();
  c.answer = answer;
  // Dispatched by hand because call() would wait for the answer, and the stop has to come before
  // it.
  EXPECT_TRUE(w.table.dispatch(std::move(c)));
  // Stopping before the peer has heard the request would not test one that is under way.
  ASSERT_TRUE(scanner.heard(1));
  w.context.stop();
  // The wait is half the request's own bound, so an answer within it must come from the stop and
  // not from the timeout.
  ASSERT_TRUE(reply.wait_for(60000)) << "the request went on to its 120-second bound";
  EXPECT_EQ(reply.text(), "network: the request was cancelled");
}

TEST(ScannerCommands, BrowserFailures) {
  ScannerWorld w;
  w.refuse_create = "cannot bind port 5353: Address in use";
  // An empty "args" object is valid and uses the default window, so the refusal comes from the
  // browser. Failures to create it and to browse both get the "mdns: " prefix.
  EXPECT_EQ(w.call("kl_scanners_browse", {{"args", Json::object()}}).text(),
            "mdns: cannot bind port 5353: Address in use");
  // Creation now succeeds, so the next refusal can only come from the browse itself.
  w.refuse_create.clear();
  w.mdns->refuse_browse = "too many searches";
  EXPECT_EQ(w.call("kl_scanners_browse", {{"args", Json::object()}}).text(), "mdns: too many searches")
      << "a failed creation is tried again";
}

}  // namespace
}  // namespace kl
