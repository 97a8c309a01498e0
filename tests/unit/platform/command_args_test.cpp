/*
 * Checks the path a command call takes: its name is looked up in a table, its payload and headers
 * are read, and it is answered. The calls are built by hand and given straight to the readers, so
 * no command is dispatched. A recorded answer comes as a pair, the side that answers and the reply
 * that the test reads back. With that pair the refusal texts can be compared word for word, and an
 * answer can be shown to settle once, whether it is raced for or dropped unused.
 */
#include "platform/command_args.hpp"

#include <gtest/gtest.h>

#include "platform/commands.hpp"

using kl::Bytes;
using kl::Json;

namespace {

TEST(DispatchTest, MatchesExactNamesOnly) {
  kl::Runtime runtime(1, 1);
  kl::CommandTable table(runtime);
  auto nothing = [](kl::CommandCall&) {};
  table.add({{"kl_info", nothing, kl::Runs::event_loop},
             {"kl_startlog_mark", nothing, kl::Runs::event_loop},
             {"kl_create_file_exclusive", nothing, kl::Runs::blocking}});
  EXPECT_NE(table.find("kl_startlog_mark"), nullptr);
  // Near misses of the registered names: a bare prefix, another case, a blank at either end, a
  // letter short and a letter over. "kl_abcd" has the seven characters of "kl_info", so a match on
  // length alone would show, and the 25 characters of the next one are one more than the longest
  // registered name has.
  const char* unknown[] = {"kl_",
                           "KL_STARTLOG_MARK",
                           "kl_startlog_mark ",
                           " kl_startlog_mark",
                           "kl_startlog_mar",
                           "kl_startlog_markx",
                           "kl_abcd",
                           "kl_abcdefghijklmnopqrstuv",
                           ""};
  for (auto n : unknown) EXPECT_EQ(table.find(n), nullptr) << "'" << n << "'";
  EXPECT_EQ(kl::command_not_found("kl_nope"), "Command kl_nope not found");
}

// An empty body and a refused one are different results: null, [] and an empty b64 give empty
// Bytes, while a payload of the wrong form gives nullopt.
TEST(BodyBytesTest, ReadsEveryPayloadForm) {
  struct Case {
    kl::Payload payload;
    std::optional<Bytes> want;
  };
  // Array items must be JSON integers from 0 to 255, so 1.0 is refused although it equals 1. In
  // base64, "AAE=" holds the sextets 0, 0, 4: the bytes 0 and 1 with two zero bits left over.
  // "AAF=" ends in sextet 5, which leaves the bits 01, and is refused. Keys other than b64 are
  // ignored.
  const Case cases[] = {
      {Bytes{}, Bytes{}},
      {Bytes{1, 2, 3}, Bytes{1, 2, 3}},
      {Json(nullptr), Bytes{}},
      {Json::parse("[0,255]"), Bytes{0, 255}},
      {Json::parse("[]"), Bytes{}},
      {Json::parse("[256]"), std::nullopt},
      {Json::parse("[1.5]"), std::nullopt},
      {Json::parse("[1.0]"), std::nullopt},
      {Json::parse("[-1]"), std::nullopt},
      {Json::parse(R"(["1"])"), std::nullopt},
      {Json::parse("[[1]]"), std::nullopt},
      {Json::parse(R"({"b64":"AAE="})"), Bytes{0, 1}},
      {Json::parse(R"({"b64":"AAE=","x":1})"), Bytes{0, 1}},
      {Json::parse(R"({"b64":"AAE"})"), std::nullopt},   // padding required
      {Json::parse(R"({"b64":"AAF="})"), std::nullopt},  // leftover bits not zero
      {Json::parse(R"({"b64":"AA=="})"), Bytes{0}},
      {Json::parse(R"({"b64":"AB=="})"), std::nullopt},
      {Json::parse(R"({"b64":"////"})"), Bytes{255, 255, 255}},
      {Json::parse(R"({"b64":"-_=="})"), std::nullopt},  // URL alphabet is not standard
      {Json::parse(R"({"b64":""})"), Bytes{}},
      {Json::parse(R"({"b64":5})"), std::nullopt},
      {Json::parse(R"({})"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(7), std::nullopt},
      {Json("AAE="), std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row by its JSON. A raw bytes payload has none to dump, so those rows share
    // one label.
    SCOPED_TRACE(std::holds_alternative<Json>(c.payload) ? std::get<Json>(c.payload).dump() : "raw");
    EXPECT_EQ(kl::body_bytes(c.payload), c.want);
  }
}

// The escapes are undone to bytes and the result must then be UTF-8: E2 82 AC is one whole
// character, E2 82 is one cut short. A plus sign stays a plus sign, unlike in form encoding, and
// an escape without two hex digits refuses the whole value.
TEST(HeaderTest, DecodesPercentEscapes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%82", std::nullopt},  // not UTF-8
      {"x%4", std::nullopt},
      {"x%", std::nullopt},
      {"%zz", std::nullopt},
      {"%2f%2F", "//"},
      {"", ""},
      {"caf%C3%A9 file.txt", "café file.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kl::decode_header_value(in), want) << in;
}

TEST(HeaderTest, ValuesOutsideVisibleAsciiCountAsMissing) {
  kl::CommandCall call;
  call.headers.set("X-KL-Path", "/a%20b");
  call.headers.set("x-kl-tab", "a\tb");
  call.headers.set("x-kl-high", "caf\xC3\xA9");
  call.headers.set("x-kl-ctl", "a\x01");
  // Set as X-KL-Path and found as x-kl-path, since header names match in either case. This reader
  // also undoes the percent escapes.
  EXPECT_EQ(kl::text_header(call, "x-kl-path"), "/a b");
  EXPECT_EQ(kl::plain_header(call, "x-kl-tab"), "a\tb");
  // A value with a byte outside the allowed range reads just as a header that was never sent, so a
  // command has one case to handle, not two.
  EXPECT_EQ(kl::plain_header(call, "x-kl-high"), std::nullopt);
  EXPECT_EQ(kl::plain_header(call, "x-kl-ctl"), std::nullopt);
  EXPECT_EQ(kl::plain_header(call, "x-kl-none"), std::nullopt);
}

TEST(NumberReplyTest, WritesPlainDecimals) {
  EXPECT_EQ(kl::number_reply(0), "0");
  // The largest 64-bit value, 2^64 - 1. A reply that went through a double would come out as
  // 18446744073709551616.
  EXPECT_EQ(kl::number_reply(18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(Json::parse(kl::number_reply(42)), Json(42));
}

// The name is fixed because the refusal texts quote it. The answer is left unset, so a test that
// expects a refusal has to put a recorded one in before it reads an argument.
kl::CommandCall call_with(kl::Payload payload) {
  kl::CommandCall call;
  call.name = "kl_test";
  call.payload = std::move(payload);
  return call;
}

// A reader that refuses has already sent the answer itself and returns empty, so the test reads
// the text from the reply and not from the result.
TEST(ArgsTest, RefusalTextsNameTheArgumentAndCommand) {
  {
    auto [answer, reply] = kl::recorded_answer();
    auto call = call_with(Json::object());
    call.answer = answer;
    EXPECT_FALSE(kl::args::required<std::string>(call, "path"));
    EXPECT_EQ(reply.text(), "invalid args `path` for command `kl_test`: command kl_test missing required key path");
  }
  {
    auto [answer, reply] = kl::recorded_answer();
    auto call = call_with(Json::parse(R"({"on":"yes"})"));
    call.answer = answer;
    EXPECT_FALSE(kl::args::required<bool>(call, "on"));
    EXPECT_EQ(reply.text(),
              "invalid args `on` for command `kl_test`: invalid type: string \"yes\", expected a boolean");
  }
  {
    auto [answer, reply] = kl::recorded_answer();
    auto call = call_with(Bytes{1});
    call.answer = answer;
    EXPECT_FALSE(kl::args::required<std::string>(call, "path"));
    EXPECT_EQ(reply.text(),
              "invalid args `path` for command `kl_test`: command kl_test expected a value for key path but the IPC "
              "call used a bytes payload");
  }
  {
    auto [answer, reply] = kl::recorded_answer();
    auto call = call_with(Json::parse(R"({"previous":null,"extra":1})"));
    call.answer = answer;
    // Two layers: the outer one says whether the arguments were good, the inner one whether there
    // was a value. A null is good but has no value, and the extra key does no harm.
    auto v = kl::args::optional<bool>(call, "previous");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
    // Nothing was answered, so the command is still free to give its own reply.
    EXPECT_FALSE(reply.wait_for(0));
  }
}

TEST(AnswerTest, AnswersOnceFromManyThreads) {
  auto [answer, reply] = kl::recorded_answer();
  std::vector<std::thread> threads;
  // Each thread holds its own copy of the pointer. Which of the eight numbers gets in first is
  // left to chance, so only the kind of the reply is checked.
  for (int i = 0; i < 8; ++i) threads.emplace_back([a = answer, i] { a->json(Json(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reply.kind(), kl::RecordedReply::Kind::json);
  // The reply is settled by now, so this error must change nothing.
  answer->error("late");
  EXPECT_EQ(reply.kind(), kl::RecordedReply::Kind::json);
}

// The reply is copied out of the block and outlives the answer, which goes unused at the closing
// brace. Whoever waits on it then gets an error and does not wait for good.
TEST(AnswerTest, AForgottenAnswerStillSettlesThePromise) {
  kl::RecordedReply reply;
  {
    auto [answer, r] = kl::recorded_answer();
    reply = r;
  }
  EXPECT_EQ(reply.kind(), kl::RecordedReply::Kind::error);
}

}  // namespace
