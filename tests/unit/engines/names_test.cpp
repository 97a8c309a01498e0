// The engines' name rules: ids, program names, package entry names, hand-off names and
// Unreal install folder names.
#include <gtest/gtest.h>

#include "engines/engine_table.hpp"
#include "engines/engines_conf.hpp"
#include "engines/package.hpp"

namespace {

TEST(EngineNames, PlainIds) {
  struct Case {
    std::string id;
    bool plain;
  } cases[] = {
      {"a", false},  // too short
      {"ab", true},
      {"a-b.c", true},
      {"a--b", false},
      {"a..b", false},
      {"ab-", false},
      {"ab.", false},
      {"Ab", false},  // lower case only
      {"1ab", false},
      {"a_b", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::is_plain_id(c.id), c.plain) << c.id;
}

TEST(EngineNames, PlainProgramNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"blender", true},
      {"Blender", true},
      {"prusa-slicer", true},
      {"9tool", true},
      {"tool.EXE", false},  // the ending is compared without case
      {"tool.exe", false},
      {"-tool", false},
      {".tool", false},
      {"to ol", false},
      {"", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::is_plain_program_name(c.name), c.plain) << c.name;
}

TEST(EngineNames, PlainEntryNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"textures/wood.png", true},
      {"scene.usdc", true},
      {"..hidden/a", true},  // begins with two dots, is not ".."
      {"a.b..c", true},
      {"/abs", false},
      {"a\\b", false},
      {"c:x", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a//b", false},
      {"a/", false},
      {"", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},  // U+0085, a C1 control
      {std::string(260, 'a'), true},
      {std::string(261, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::is_plain_entry_name(c.name), c.plain) << c.name;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(EngineNames, HandOffNames) {
  struct Case {
    std::string title, name;
  } cases[] = {
      {std::string(100, 'x'), std::string(60, 'x')},
      {"....", "scene"},
      {"///", "scene"},
      {"", "scene"},
      {"  ..  My [Scene]: v2.0!  ", "My Scene v2.0"},
      {"trailing..", "trailing.."},
      {"a_b-c", "a_b-c"},
      // Dots and blanks lead in turns: none of them may leave "." or ".." behind.
      {". ..", "scene"},
      {". .", "scene"},
      {"...", "scene"},
      {" . ", "scene"},
      {".\u00a0..", "scene"},  // the no-break space is dropped, leaving dots only
      {". . .. x", "x"},
      {std::string(59, '.') + "ab", "a"},  // the 60th kept character is the first letter
      {std::string(60, '.') + "ab", "scene"},
      // Devanagari: the vowel signs are letters (Alphabetic); the virama is not.
      {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",
       "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa4\xa4\xe0\xa5\x87"},
      {"\xe6\x97\xa5\xe6\x9c\xac 2\xe2\x85\xa0", "\xe6\x97\xa5\xe6\x9c\xac 2\xe2\x85\xa0"},  // CJK, a Roman numeral
      {"caf\x65\xcc\x81", "cafe"},                                   // a combining acute accent is not: dropped
      {repeated("\xe6\x97\xa5", 61), repeated("\xe6\x97\xa5", 60)},  // 60 characters, not 60 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(kl::clean_handoff_name(c.title), c.name) << c.title;
}

TEST(EngineNames, UnrealInstallFolders) {
  struct Case {
    std::string name;
    std::optional<kl::EngineVersion> version;
  } cases[] = {
      {"UE_5.3", kl::EngineVersion{5, 3}},
      {"UE_5.4.1", kl::EngineVersion{5, 4}},
      {"UE_+5.10", kl::EngineVersion{5, 10}},
      {"UE_5", std::nullopt},
      {"UE_5.x", std::nullopt},
      {"UE_5.", std::nullopt},
      {"ue_5.3", std::nullopt},
      {"UE_4294967295.0", kl::EngineVersion{4294967295u, 0}},
      {"UE_4294967296.0", std::nullopt},
      {"UE_-5.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_unreal_version(c.name), c.version) << c.name;
}

}  // namespace
