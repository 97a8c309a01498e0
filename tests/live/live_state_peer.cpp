// A line-driven writer and reader of session state records for the interop script. Requests:
//   export          -> one line: the hex of a record from a session with two ticket holders,
//                      commits, properties, locks, a saved mark and an invite
//   import HEX      -> "ok " and the hex of the record written again from the imported session,
//                      or "error " and the import's message
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include "live/live_test_util.hpp"
#include "live/session/session.hpp"

using namespace kl::live;
using kl::Bytes;

namespace {

LiveServerConfig state_config() {
  LiveServerConfig config;
  config.app = "korvelin";
  config.open = true;
  return config;
}

// The pairs become the body, and n goes on the envelope itself. Only the two edits below pass an
// n; the other requests leave it at 0.
Envelope message(std::string kind, std::vector<std::pair<std::string, Value>> pairs, std::uint64_t n = 0) {
  auto m = new_message(std::move(kind));
  m.b = body_from_pairs(pairs);
  m.n = n;
  return m;
}

Value hello(std::string role, std::string name) {
  return body_from_pairs({{"v", Value::unsigned_int(1)},
                          {"app", Value("korvelin")},
                          {"schema", Value::unsigned_int(1)},
                          {"role", Value(role)},
                          {"name", Value(name)}});
}

// An empty f leaves the field out altogether, so the op has two entries, not three with an empty
// text.
Value op(std::string k, std::string m, std::string f = "") {
  std::vector<std::pair<std::string, Value>> pairs{{"k", Value(k)}, {"m", Value(m)}};
  if (!f.empty()) pairs.emplace_back("f", Value(f));
  return body_from_pairs(pairs);
}

Bytes exported() {
  // The session draws from a fixed run of bytes, so what it takes from there is the same on each
  // export.
  test::FixedRandom random(Bytes(4096, 0x42));
  auto s = std::move(*new_live_session(state_config(), random));
  // Results are dropped here, so a refused request shows up only as something lacking from the
  // record. Both connections are added at time 0 and every message is handled at 100.
  auto say = [&](ConnId conn, Envelope e) { (void)session_handle_message(s, conn, std::move(e), 100); };
  add_conn(s, 1, "local", true, 0);
  add_conn(s, 2, "local", true, 0);
  for (auto [conn, role, name] : {std::tuple{ConnId(1), "host", "Host"}, std::tuple{ConnId(2), "editor", "Ed"}}) {
    auto h = new_message("hello");
    h.b = hello(role, name);
    say(conn, std::move(h));
  }
  // No pairing runs here, so the tickets are written in by hand, with different bytes to tell the
  // holders apart. The lookup uses at(), which throws when a hello above did not make its client.
  s.clients.at(1).ticket = Bytes(32, 0xA1);
  s.clients.at(2).ticket = Bytes(32, 0xB2);
  // Both edits carry n 1, each on its own connection.
  say(1, message("edit",
                 {{"label", Value("first")},
                  {"touched", Value(ValueArray{op("a", "c"), op("b", "s")})},
                  {"ops", Value(Bytes{1, 2})}},
                 1));
  say(2, message("edit", {{"label", Value("prop")}, {"touched", Value(ValueArray{op("a", "p", "w")})}}, 1));
  say(1, message("lock", {{"keys", Value(ValueArray{Value("z")})}}));
  say(1, message("save", {{"hash", Value("h1")}}));
  say(1, message("invite", {{"ttl", Value::unsigned_int(60000)}}));
  return encode_value(encode_live_state(s, {}));
}

std::string reimport(const std::string& hex) {
  auto bytes = test::hx(hex);
  auto decoded = decode_value(bytes, state_depth_limit);
  // A record can fail in two places, and both give the same "error " form: here when the bytes do
  // not decode within the depth limit, and below when the import turns the decoded value down.
  if (!decoded) return "error " + decoded.error();
  test::FixedRandom random(Bytes(64, 0x17));
  auto s = import_live_state(state_config(), decoded->value, random);
  if (!s) return "error " + s.error();
  // The record is built from the imported session, not from the decoded value, so a field that the
  // import loses is missing from the answer.
  return "ok " + test::to_hex(encode_value(encode_live_state(*s, {})));
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string request;
    words >> request;
    if (request == "export") {
      // The endl flushes, which a script waiting on a pipe for one answer per request depends on.
      std::cout << test::to_hex(exported()) << std::endl;
    } else if (request == "import") {
      std::string hex;
      // With no second word the hex stays empty and still goes through reimport, so each request
      // line gets one answer line.
      words >> hex;
      std::cout << reimport(hex) << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
