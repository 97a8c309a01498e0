#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostile_files.hpp"

namespace kl {
namespace {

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
    SCOPED_TRACE(r.text.substr(0, 80));
    EXPECT_EQ(parse_settings_json(r.text).has_value(), r.valid);
    EXPECT_EQ(parse_json_unique_keys(r.text).has_value(), r.valid);
  }
}

TEST(SettingsJson, TheWatchSeesEveryKeyWithItsDepth) {
  std::vector<std::pair<int, std::string>> seen;
  auto v = parse_settings_json(R"({"a":1,"b":{"c":[{"d":2}]}})", [&](int depth, const std::string& key) {
    seen.emplace_back(depth, key);
    return true;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"]["c"][0]["d"], 2);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, "a"}, {1, "b"}, {2, "c"}, {4, "d"}}));
  EXPECT_FALSE(parse_settings_json(R"({"a":1,"b":2})", [](int, const std::string& key) { return key != "b"; }));
}

TEST(UniqueKeys, AKeyTwiceAtAnyDepthIsRefusedAndTheSameKeyInTwoObjectsIsNot) {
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
  for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto all = parse_json_unique_keys("{" + keys + "\"last\":0}");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 100001u);
  EXPECT_FALSE(parse_json_unique_keys("{" + keys + "\"k0\":0}"));
}

}  // namespace
}  // namespace kl
