// The request handling's small pieces, each against a table of cases.
#include <gtest/gtest.h>

#include "control/requests.hpp"

namespace {

using kl::Json;

// A value without both marks comes back as it was, while a marked one that cannot be decoded
// becomes empty. The marks take 9 and 2 bytes, hence the least length of 11: in the 10 bytes of
// "=?base64?=" they would have to share a question mark. In "YWJjR" the lone R has the value 17,
// and 17 shifted left by two is 68, or 0x44. The backslash in the empty-middle row keeps its
// question marks from spelling a trigraph.
TEST(ControlHeaders, DecodeMcpHeader) {
  struct Case {
    std::string value, want, why;
  } cases[] = {
      {"tools/call", "tools/call", "plain text is kept"},
      {"=?base64?dG9vbHMvY2FsbA==?=", "tools/call", "base64 with padding"},
      {"=?base64?dG9vbHMvY2FsbA?=", "tools/call", "base64 without padding"},
      {"=?base64?ZHJhdyDinJM=?=", "draw \xe2\x9c\x93", "UTF-8"},
      {"=?base64?\?=", "", "an empty middle"},
      {"=?base64?YQ?=", "a", "a last group of two gives one byte"},
      {"=?base64?YWI?=", "ab", "a last group of three gives two"},
      {"=?base64?YWJjR?=", "abc\x44", "a last group of one: its six bits shifted left by two"},
      {"=?base64?YW-j?=", "", "a character outside the alphabet"},
      {"=?base64?/w==?=", "", "bytes that are not UTF-8"},
      {"=?base64?YQ", "=?base64?YQ", "no closing mark"},
      {"=?base64?=", "=?base64?=", "shorter than 11 bytes"},
      {"=?BASE64?YQ==?=", "=?BASE64?YQ==?=", "the mark is case-sensitive"},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::decode_mcp_header(c.value), c.want) << c.why;
}

// The cut to 64 characters comes before the filter. In the last row the accented letter is
// character 64, so "ab" is already cut off and nothing is left; filtering first would have given
// "ab".
TEST(ControlHeaders, CleanClientName) {
  struct Case {
    std::string value, want, why;
  } cases[] = {
      {"my tool!", "mytool", "blanks and punctuation go"},
      {"a-b_c9", "a-b_c9", "letters, digits, - and _ stay"},
      {"\xc3\xa9t\xc3\xa9", "t", "letters beyond ASCII go"},
      {"!!!", "", "the result may be empty"},
      {std::string(70, 'x'), std::string(64, 'x'), "the first 64 characters"},
      {std::string(63, '.') + "\xc3\xa9" + "ab", "", "characters, not bytes, are counted"},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::clean_client_name(c.value), c.want) << c.why;
}

TEST(ControlSessions, PickOldest) {
  auto t0 = kl::SteadyClock::now();
  using namespace std::chrono_literals;
  // An empty table has no oldest session, which is an empty optional and not an empty name.
  EXPECT_EQ(kl::pick_oldest_session({}), std::nullopt);
  EXPECT_EQ(kl::pick_oldest_session({{"b", t0 + 1s}, {"c", t0}, {"a", t0 + 2s}}), "c");
  // "a" wins although "b" is written first: the tie follows the table's own order, not the order
  // of entry.
  EXPECT_EQ(kl::pick_oldest_session({{"b", t0}, {"a", t0}}), "a") << "equal instants: the first met";
}

TEST(ControlSessions, EnteringKeepsTheTableAtItsBound) {
  using namespace std::chrono_literals;
  const auto t0 = kl::SteadyClock::now();
  // Entry i was last used i seconds after t0, so s0 is the oldest, and the entry made at t0 + 1h
  // is newer than the whole table.
  auto table_of = [&](int n) {
    kl::SessionTable t;
    for (int i = 0; i < n; ++i) t.emplace("s" + std::to_string(i), t0 + std::chrono::seconds(i));
    return t;
  };
  struct Case {
    int before;
    std::string name;
    std::size_t after;
    std::optional<std::string> gone;
    const char* why;
  } cases[] = {
      {31, "new", 32, std::nullopt, "31 entries: one more fits"},
      {32, "new", 32, "s0", "32 entries: the least recently used goes first"},
      {32, "s5", 32, std::nullopt, "a name already there evicts nothing"},
  };
  for (const auto& c : cases) {
    auto t = table_of(c.before);
    kl::enter_session(t, c.name, t0 + 1h);
    EXPECT_EQ(t.size(), c.after) << c.why;
    EXPECT_TRUE(t.count(c.name)) << c.why;
    // Without an expected victim the size alone shows that nothing was evicted: 31 grows to 32,
    // and a known name leaves 32 at 32.
    if (c.gone) {
      EXPECT_FALSE(t.count(*c.gone)) << c.why;
    }
  }
  // A client that names itself anew with every request never grows the table.
  kl::SessionTable t;
  for (int i = 0; i < 20'000; ++i) {
    kl::enter_session(t, "control:n" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    // Checked after each entry, since a table that grew and was trimmed later would pass a check
    // at the end.
    ASSERT_LE(t.size(), kl::session_limit) << i;
  }
  EXPECT_EQ(t.size(), kl::session_limit);
  // With 32 places the last names kept are 20000 - 32 = 19968 up to 19999, so 19967 is the newest
  // one gone.
  EXPECT_TRUE(t.count("control:n19999") && t.count("control:n19968") && !t.count("control:n19967"));
}

// The rows fix the order of the checks: first the declared length against 4 MiB (4194304 bytes),
// then the token. When the server could not read the length, only plain digits too large for 64
// bits still give 413; a sign, hexadecimal or a chunked body beside it passes, which leaves the
// answer to the server. 18446744073709551616 is 2 to the power of 64.
TEST(ControlHead, ADeclaredBodyPastTheLimitIsRefusedBeforeTheToken) {
  const kl::TokenCell token("t0ken");
  const std::string good_host = "127.0.0.1:40100", bearer = "Bearer t0ken";
  struct Case {
    kl::platform::HttpHeaders headers;
    std::string answer;  // "<status> <extra header>", or "through"
    const char* why;
    bool unreadable = false;  // the server's parser could not read the length
  } cases[] = {
      {{{"Host", good_host}, {"Content-Length", "4194304"}}, "401 WWW-Authenticate", "4 MiB: on to the token"},
      {{{"Host", good_host}, {"Content-Length", "4194305"}}, "413 Connection: close", "one past: before the token"},
      {{{"Host", good_host}, {"Authorization", bearer}, {"Content-Length", "4194305"}},
       "413 Connection: close",
       "with the token too"},
      {{{"Host", good_host}, {"Authorization", bearer}, {"Content-Length", "4194304"}}, "through", "4 MiB, token"},
      {{{"Host", "example.com"}, {"content-length", "4194305"}},
       "413 Connection: close",
       "before the host, as reading the body came first; the name in any case"},
      {{{"Host", good_host}, {"Content-Length", "99999999999999999999999"}},
       "413 Connection: close",
       "past what 64 bits hold"},
      {{{"Host", good_host}, {"Transfer-Encoding", "chunked"}},
       "401 WWW-Authenticate",
       "a chunked body of unknown length: the token first"},
      {{{"Host", good_host}, {"Authorization", bearer}, {"Transfer-Encoding", "chunked"}},
       "through",
       "chunked, token: the body's reader counts"},
      {{{"Host", "example.com"}, {"Content-Length", "18446744073709551616"}},
       "413 Connection: close",
       "one past what 64 bits hold, which the server could not read",
       true},
      {{{"Host", "example.com"}, {"Content-Length", "+4194305"}},
       "through",
       "a signed length the server could not read: its empty 500, before the host",
       true},
      {{{"Host", good_host}, {"Content-Length", "0x400001"}}, "through", "hexadecimal: the server's 500", true},
      {{{"Host", good_host}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "99999999999999999999"}},
       "through",
       "a length beside chunked: the server's 500",
       true},
  };
  for (const auto& c : cases) {
    kl::platform::RequestHead head{"POST", "/mcp", c.headers};
    head.length_unreadable = c.unreadable;
    // Port 40100 is the one in good_host, so the Host header of those rows matches.
    auto refused = kl::check_control_head(head, 40100, token);
    std::string shown = "through";
    if (refused) {
      shown = std::to_string(refused->status);
      // Only these two headers are shown, and of WWW-Authenticate only the name, so its value can
      // change without touching the table.
      for (const auto& [name, value] : refused->headers) {
        if (name == "Connection") shown += " Connection: " + value;
        if (name == "WWW-Authenticate") shown += " WWW-Authenticate";
      }
    }
    EXPECT_EQ(shown, c.answer) << c.why;
  }
}

TEST(ControlAnswers, JsonRpcErrorIsCompactInByteOrder) {
  // Whole texts are compared, so key order and the absence of blanks count too. The null id is
  // what JSON-RPC asks for when the request's own id could not be read.
  EXPECT_EQ(kl::jsonrpc_error(nullptr, -32700, "Parse error").dump(),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(kl::jsonrpc_error("x", -32000, "No").dump(),
            R"({"error":{"code":-32000,"message":"No"},"id":"x","jsonrpc":"2.0"})");
}

}  // namespace
