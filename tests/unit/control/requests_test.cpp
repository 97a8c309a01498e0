// The request handling's small pieces, each against a table of cases.
#include <gtest/gtest.h>

#include "control/requests.hpp"

namespace {

using kl::Json;

TEST(ControlHeaders, DecodeMcpHeader) {
  struct Case {
    std::string value, want, why;
  } cases[] = {
      {"tools/call", "tools/call", "plain text is kept"},
      {"=?base64?dG9vbHMvY2FsbA==?=", "tools/call", "base64 with padding"},
      {"=?base64?dG9vbHMvY2FsbA?=", "tools/call", "base64 without padding"},
      {"=?base64?ZHJhdyDinJM=?=", "draw \xe2\x9c\x93", "UTF-8"},
      {"=?base64??=", "", "an empty middle"},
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
  EXPECT_EQ(kl::pick_oldest_session({}), std::nullopt);
  EXPECT_EQ(kl::pick_oldest_session({{"b", t0 + 1s}, {"c", t0}, {"a", t0 + 2s}}), "c");
  EXPECT_EQ(kl::pick_oldest_session({{"b", t0}, {"a", t0}}), "a") << "equal instants: the first met";
}

TEST(ControlAnswers, JsonRpcErrorIsCompactInByteOrder) {
  EXPECT_EQ(kl::jsonrpc_error(nullptr, -32700, "Parse error").dump(),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(kl::jsonrpc_error("x", -32000, "No").dump(),
            R"({"error":{"code":-32000,"message":"No"},"id":"x","jsonrpc":"2.0"})");
}

}  // namespace
