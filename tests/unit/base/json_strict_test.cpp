/*
 * Holds the strict JSON readers to their limits, with texts at an edge and just past it. The
 * readers return a value that may be absent, so a table row mostly pairs an input with whether
 * something comes back. Nesting depth, size in bytes and repeated keys are tried apart, and a
 * watch callback is followed key by key through a parse.
 */
#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "support/hostile_files.hpp"

namespace kl {
namespace {

// The number in the middle is not a level: depth 2 gives {"a":{"a":1}}, exactly two objects deep.
std::string objects_nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  for (int i = 0; i < depth; ++i) out += "}";
  return out;
}

TEST(SettingsJson, NestingIsRefusedPastTheLimitBeforeAnyValueIsBuilt) {
  struct Row {
    std::string text;
    bool valid;
  };
  // Objects share one count with the nesting inside them. An object around a text
  // max_settings_depth - 1 deep lands on the limit; around one max_settings_depth deep it is one
  // past.
  const Row rows[] = {
      {test::deeply_nested(max_settings_depth), true},
      {test::deeply_nested(max_settings_depth + 1), false},
      {objects_nested(max_settings_depth), true},
      {objects_nested(max_settings_depth + 1), false},
      {"{\"a\":" + test::deeply_nested(max_settings_depth - 1) + "}", true},
      {"{\"a\":" + test::deeply_nested(max_settings_depth) + "}", false},
      {test::deeply_nested(100000), false},
      {"[1,{\"b\":[true,null]},\"x\"]", true},
      {"[1,", false},
  };
  for (const auto& r : rows) {
    // Cut to 80 characters, since one row is 100,000 levels deep and would swamp a failure
    // message.
    SCOPED_TRACE(r.text.substr(0, 80));
    EXPECT_EQ(parse_settings_json(r.text).has_value(), r.valid);
    EXPECT_EQ(parse_json_unique_keys(r.text).has_value(), r.valid);
  }
}

TEST(OutsideJson, TheSizeIsCheckedBeforeParsingAndTheDepthWhileParsing) {
  // White space is valid JSON after a value, so a text padded to a length is still one.
  auto padded = [](std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
  const std::size_t file_cap = settings_file_max_bytes;
  struct Row {
    const char* why;
    std::function<bool()> read;
    bool valid;
  } rows[] = {
      {"a settings file at the cap", [&] { return parse_settings_json(padded("{}", file_cap)).has_value(); }, true},
      {"one past it", [&] { return parse_settings_json(padded("{}", file_cap + 1)).has_value(); }, false},
      {"a state file at the cap", [&] { return parse_json_unique_keys(padded("{}", file_cap)).has_value(); }, true},
      {"one past it", [&] { return parse_json_unique_keys(padded("{}", file_cap + 1)).has_value(); }, false},
      {"a bounded text at its cap",
       [&] {
         // The bounds are bytes, then depth. "[1]" is one level deep, so only the length decides
         // here: 64 passes and 65 does not.
         return parse_json_within(padded("[1]", 64), {64, 2}).has_value();
       },
       true},
      {"one past it",
       [&] {
         return parse_json_within(padded("[1]", 65), {64, 2}).has_value();
       },
       false},
      {"at its depth",
       [&] {
         return parse_json_within("[[1]]", {64, 2}).has_value();
       },
       true},
      {"one deeper",
       [&] {
         return parse_json_within("[[[1]]]", {64, 2}).has_value();
       },
       false},
      // A page's arguments carry a live message's body, which may nest 1,024 levels, inside
      // the arguments' object and one record.
      {"page arguments at their depth",
       [&] { return parse_json_within(test::deeply_nested(1026), page_arguments_bounds).has_value(); }, true},
      {"one deeper", [&] { return parse_json_within(test::deeply_nested(1027), page_arguments_bounds).has_value(); },
       false},
      {"100,000 deep", [&] { return parse_json_within(test::deeply_nested(), page_arguments_bounds).has_value(); },
       false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read(), r.valid) << r.why;
}

TEST(SettingsJson, TheWatchSeesEveryKeyWithItsDepth) {
  std::vector<std::pair<int, std::string>> seen;
  // An array adds a level but reports no key: "d" lies inside the root object, b's object, the
  // array and its own object, hence depth 4.
  auto v = parse_settings_json(R"({"a":1,"b":{"c":[{"d":2}]}})", [&](int depth, const std::string& key) {
    seen.emplace_back(depth, key);
    return true;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"]["c"][0]["d"], 2);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "a"}, {1, "b"}, {2, "c"}, {4, "d"}}));
  // A watch that returns false for a key makes the parse come back empty, though the text is valid
  // JSON.
  EXPECT_FALSE(parse_settings_json(R"({"a":1,"b":2})", [](int, const std::string& key) { return key != "b"; }));
}

TEST(UniqueKeys, AKeyTwiceAtAnyDepthIsRefusedAndTheSameKeyInTwoObjectsIsNot) {
  // A repeat counts within one object. The accepted rows use "a" again in a sibling or a nested
  // object, which has its own set of keys.
  const std::pair<const char*, bool> rows[] = {
      {R"({"a":1,"a":1})", false},      {R"({"x":{"a":1,"b":2,"a":3}})", false}, {R"([{"a":1},{"a":2}])", true},
      {R"({"a":{"a":{"a":1}}})", true}, {R"({"a":{"b":1},"b":{"a":1}})", true},
  };
  for (auto [text, valid] : rows) EXPECT_EQ(parse_json_unique_keys(text).has_value(), valid) << text;
}

TEST(UniqueKeys, AHundredThousandKeysAreReadAndALastRepeatOfTheFirstIsFound) {
  // A planted state file of this size once held setup for minutes: each key was looked for
  // among all the keys before it.
  std::string keys;
  // Each entry ends in a comma, so the text is complete only with the key added after it: "last"
  // makes 100,001 members, while "k0" repeats the very first key, as far back as a repeat can lie.
  for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto all = parse_json_unique_keys("{" + keys + "\"last\":0}");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100001u);
  EXPECT_FALSE(parse_json_unique_keys("{" + keys + "\"k0\":0}"));
}

}  // namespace
}  // namespace kl
