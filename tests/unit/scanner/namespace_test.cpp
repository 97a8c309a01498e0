// Scanners found by the real mDNS browser and reached through the gate, where the
// addresses are the test's own: this program runs again in a network namespace that it
// makes, with multicast on its loopback device and 192.168.77.1 on it, where Debian's
// python3-zeroconf announces an eSCL stand-in; a second namespace joined by a veth pair
// is another host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/runtime.hpp"
#include "platform/commands.hpp"
#include "platform/mdns/responder.hpp"
#include "scanner/commands.hpp"
#include "scanner/state.hpp"
#include "support/linked_namespace.hpp"
#include "support/own_namespaces.hpp"
#include "support/peers.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using namespace kltest;

// The start of a shell command line; the tests append the mode, the address to announce from and
// the services.
const std::string peer_script = "/usr/bin/python3 " + source_path("tests/unit/platform/mdns_peer.py");

// Gives "" for a file that does not exist yet, so it can be polled before the peer has created its
// output.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Frame {
  int status = 0;
  std::string headers, body;
};

// The reply is a two-byte status, a four-byte length of the headers, the headers and then the
// body, with numbers in big-endian order. A status of 503 arrives as the bytes 1 and 247, since 1
// * 256 + 247 = 503.
Frame frame_of(const Bytes& b) {
  Frame f;
  // Too short for the fixed part: the frame keeps status 0, which none of the expected rows has.
  if (b.size() < 6) return f;
  f.status = b[0] << 8 | b[1];
  const std::size_t n = std::size_t(b[2]) << 24 | std::size_t(b[3]) << 16 | std::size_t(b[4]) << 8 | b[5];
  f.headers.assign(b.begin() + 6, b.begin() + 6 + long(n));
  f.body.assign(b.begin() + 6 + long(n), b.end());
  return f;
}

struct World {
  Runtime runtime{2, 2};
  ScannerRegistry scanners{mdns::process_responder};
  ScannerCommands context{runtime, scanners};
  CommandTable table{runtime};

  World() { table.add(scanner_commands(context)); }
  // Stops the runtime while the registry and the command context still exist, because members are
  // destroyed only after this body.
  ~World() { runtime.stop(); }

  // Returns without waiting, which lets a test have two commands under way at once.
  RecordedReply start(const std::string& name, Json args) {
    CommandCall c;
    c.name = name;
    c.window = "main";
    c.payload = Json{{"args", std::move(args)}};
    auto [answer, reply] = recorded_answer();
    c.answer = answer;
    table.dispatch(std::move(c));
    return reply;
  }
  RecordedReply call(const std::string& name, Json args) {
    auto reply = start(name, std::move(args));
    EXPECT_TRUE(reply.wait_for(120000)) << name;
    return reply;
  }
  // The id is the uuid the Office scanner announces. The request names no host or port, so these
  // have to come from what the browser heard.
  Json request(const std::string& method, const std::string& path, Json body = nullptr) {
    return {{"id", "4509a320-00a0-008f-00b6-002507510eca"}, {"method", method}, {"path", path}, {"body", body}};
  }
};

void finds_and_reaches_the_scanners_of_this_network() {
  test::TempFolder dir;
  const auto requests = (dir / "requests.jsonl").string(), standin_out = (dir / "standin.txt").string();
  Peer standin("/usr/bin/python3 " + source_path("tests/unit/scanner/escl_standin.py") + " " + requests +
               " 192.168.77.1 8080 > " + standin_out);
  ASSERT_TRUE(eventually([&] { return read_all(standin_out) == "ready\n"; })) << read_all(standin_out);

  test::LinkedNamespace other("10.79.0.1/24", "10.79.0.2/24");
  ASSERT_TRUE(other.ready());
  // The JSON is put between single quotes on a shell command line, so it must not contain one.
  // "Here" announces only a uuid, which shows the fallbacks: its instance as the name, "eSCL" as
  // the root and empty lists.
  const std::string here_services = R"([
    {"type": "_uscan._tcp.local.", "name": "Office._uscan._tcp.local.", "server": "office.local.",
     "addresses": ["192.168.77.1"], "port": 8080,
     "properties": {"uuid": "4509a320-00a0-008f-00b6-002507510eca", "ty": "Office Scanner", "rs": "/eSCL",
                    "is": "platen,adf", "cs": "color,grayscale", "pdl": "application/pdf,image/jpeg"}},
    {"type": "_uscan._tcp.local.", "name": "Here._uscan._tcp.local.", "server": "here.local.",
     "addresses": ["127.0.0.1"], "port": 8081, "properties": {"uuid": "here"}}])";
  const std::string far_services = R"([
    {"type": "_uscan._tcp.local.", "name": "Far._uscan._tcp.local.", "server": "far.local.",
     "addresses": ["127.0.0.1"], "port": 8082, "properties": {"uuid": "far"}}])";
  const auto here_log = (dir / "here.txt").string(), far_log = (dir / "far.txt").string();
  Peer here(peer_script + " announce 127.0.0.1 '" + here_services + "' > " + here_log);
  Peer far(other.there(peer_script + " announce 10.79.0.2 '" + far_services + "' > " + far_log));
  ASSERT_TRUE(eventually([&] { return read_all(here_log) == "ready\n"; })) << read_all(here_log);
  ASSERT_TRUE(eventually([&] { return read_all(far_log) == "ready\n"; })) << read_all(far_log);

  World w;
  // The browser has heard all three before the browses look, so that what they leave out
  // was left out by a rule, not missed.
  auto browser = w.scanners.browser();
  ASSERT_TRUE(browser) << browser.error();
  {
    // The search lives only in this block and is over before the commands start theirs.
    auto search = (*browser)->browse("_uscan._tcp.local.");
    ASSERT_TRUE(search) << search.error();
    std::set<std::string> seen;
    // One deadline for the whole loop, so repeated events cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Counts distinct names, so a scanner resolved twice does not stand in for one not yet heard.
    while (seen.size() < 3) {
      auto e = (*search)->wait_next(until);
      ASSERT_TRUE(e) << "heard only " << seen.size();
      seen.insert(e->service.full_name);
    }
  }

  // Two browses at once: each hears every scanner.
  auto first = w.start("kl_scanners_browse", {{"ms", 1000u}});
  auto second = w.start("kl_scanners_browse", {{"ms", 1000u}});
  // The announced root "/eSCL" is listed without its slash.
  const std::string listed =
      R"([{"id":"4509a320-00a0-008f-00b6-002507510eca","name":"Office Scanner","host":"192.168.77.1","port":8080,)"
      R"("rs":"eSCL","sources":"platen,adf","colors":"color,grayscale","formats":"application/pdf,image/jpeg"},)"
      R"({"id":"here","name":"Here","host":"127.0.0.1","port":8081,"rs":"eSCL","sources":"","colors":"",)"
      R"("formats":""}])";
  for (auto* reply : {&first, &second}) {
    ASSERT_TRUE(reply->wait_for(60000));
    auto list = reply->json();
    // The order depends on which scanner resolves first, so the list is sorted by port before it
    // is compared.
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["port"] < b["port"]; });
    EXPECT_EQ(list, Json::parse(listed)) << "the far host's 127.0.0.1 is left out; this computer's own is kept";
  }

  struct Row {
    Json args;
    int status;
    std::string headers, body, seen;  // seen: the request line and headers the scanner got
  } rows[] = {
      {w.request("GET", "/eSCL/ScannerCapabilities"), 200, R"({"content-type":"text/xml","location":""})",
       "<scan:ScannerCapabilities/>",
       "GET /eSCL/ScannerCapabilities HTTP/1.1 | Host: 192.168.77.1:8080 | User-Agent: Korvelin-desktop/0.11.0 | "
       "Accept: */*"},
      {w.request("POST", "eSCL/ScanJobs", "<scan:ScanSettings/>"), 201,
       R"({"content-type":"","location":"http://192.168.77.1:8080/eSCL/ScanJobs/7"})", "",
       "POST /eSCL/ScanJobs HTTP/1.1 | Host: 192.168.77.1:8080 | User-Agent: Korvelin-desktop/0.11.0 | Accept: */* | "
       "Content-Type: text/xml | Content-Length: 20 || <scan:ScanSettings/>"},
      {w.request("GET", "/eSCL/Busy", "not sent"), 503, R"({"content-type":"text/plain","location":""})", "busy",
       "GET /eSCL/Busy HTTP/1.1 | Host: 192.168.77.1:8080 | User-Agent: Korvelin-desktop/0.11.0 | Accept: */*"},
  };
  for (const auto& r : rows) {
    auto reply = w.call("kl_scanner_request", r.args);
    // An HTTP error from the scanner still arrives as a frame: the 503 row passes here too. Only a
    // refused or failed call answers with text.
    ASSERT_EQ(reply.kind(), RecordedReply::Kind::bytes) << reply.text();
    auto f = frame_of(reply.bytes());
    EXPECT_EQ(f.status, r.status) << r.args.dump();
    EXPECT_EQ(f.headers, r.headers) << r.args.dump();
    EXPECT_EQ(f.body, r.body) << r.args.dump();
    std::string last;
    std::istringstream lines(read_all(requests));
    // The calls run one after another, so the last line of the log belongs to this row's request.
    for (std::string line; std::getline(lines, line);) last = line;
    auto seen = Json::parse(last);
    std::string text = seen["line"].get<std::string>();
    for (const auto& h : seen["headers"]) text += " | " + h[0].get<std::string>() + ": " + h[1].get<std::string>();
    // The body is added only when there is one. That is how the GET row shows that its "not sent"
    // never reached the scanner, while the POST row ends with its 20 bytes.
    if (!seen["body"].get<std::string>().empty()) text += " || " + seen["body"].get<std::string>();
    EXPECT_EQ(text, r.seen);
  }

  // Taken before the refused calls, so that a single request getting through would change the log.
  const auto before = read_all(requests);
  // The last row is one byte over the limit: 64 * 1024 + 1 = 65537.
  for (const auto& [args, answer] : std::vector<std::pair<Json, std::string>>{
           {w.request("GET", "/eSCL/../x"), "not_allowed: path"},
           {w.request("PUT", "/eSCL/ScanJobs"), "not_allowed: method"},
           {w.request("POST", "/eSCL/ScanJobs", std::string(65537, 'x')), "size: settings over 64 KiB"},
       })
    EXPECT_EQ(w.call("kl_scanner_request", args).text(), answer);
  EXPECT_EQ(read_all(requests), before) << "refusals reach nothing";
}

const bool namespace_child = test::namespace_child(
    "KL_SCANNER_NETNS", "ip link set lo up && ip link set lo multicast on && ip addr add 192.168.77.1/24 dev lo",
    "ScannerNamespace", {{"FindsAndReachesTheScannersOfThisNetwork", finds_and_reaches_the_scanners_of_this_network}});

TEST(Scanners, InANetworkNamespaceOfTheirOwn) {
  // The expected summary counts the entries in the list above, so adding a second one there means
  // changing this text as well.
  test::expect_passed_in_own_namespaces("KL_SCANNER_NETNS", "ScannerNamespace", "[  PASSED  ] 1 test.");
}

}  // namespace
}  // namespace kl
