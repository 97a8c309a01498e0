// Update settings, the source rule, updates.json, the update log and the two commands.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/shell_fixture.hpp"
#include "updates/state.hpp"

namespace {

using kl::Prefs;
using kl::UpdateSource;
using kl::test::read_text;
using kl::test::TempFolder;
using nlohmann::json;

// Sets $APPIMAGE, or removes it for none, for one scope.
class AppImageEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // stop being valid once setenv or unsetenv runs. A null value removes the variable, while ""
  // sets it to empty; the edition table uses both.
  explicit AppImageEnv(const char* value) {
    if (const char* old = getenv("APPIMAGE")) old_ = old;
    value ? setenv("APPIMAGE", value, 1) : unsetenv("APPIMAGE");
  }
  ~AppImageEnv() { old_ ? setenv("APPIMAGE", old_->c_str(), 1) : unsetenv("APPIMAGE"); }

 private:
  // Empty when the variable did not exist beforehand, so the destructor removes it again instead
  // of leaving an empty one.
  std::optional<std::string> old_;
};

// The clock every Updates from UpdatesWorld::make gets, in milliseconds. Log lines carry whole
// seconds, so 1700000123456 appears there as 1700000123.
constexpr std::uint64_t fixed_ms = 1'700'000'123'456;

// A null updates value stands for a configuration without that object, and an empty source means
// that no update source applies.
struct SourceCase {
  const char* why;
  json updates;
  kl::SourceFacts facts;
  std::optional<UpdateSource> source;
};

// The facts are given by position: portable, running as an AppImage, a build that accepts test
// settings, and the built-in key. Rows with other facts spell out all four.
kl::SourceFacts appimage_test{false, true, true, ""};

TEST(UpdateSourceRule, Table) {
  const json feed = {{"endpoint", "https://korvelin.app/feed"}, {"pubkey", "KEY"}};
  // Plain http counts only when four things hold together: the test flag, a loopback host, an
  // explicit port and a build that accepts test settings. The http rows each break one of these.
  // Portable and non-AppImage runs still have a source, but it only notifies.
  const SourceCase cases[] = {
      {"https with a key", feed, appimage_test, UpdateSource::feed},
      {"no updates object", nullptr, appimage_test, std::nullopt},
      {"plain http without test",
       {{"endpoint", "http://127.0.0.1:8080/f"}, {"pubkey", "K"}},
       appimage_test,
       std::nullopt},
      {"test feed with a port",
       {{"endpoint", "http://127.0.0.1:8080/f"}, {"pubkey", "K"}, {"test", true}},
       appimage_test,
       UpdateSource::feed},
      {"test feed on localhost with a port",
       {{"endpoint", "http://localhost:9/f"}, {"pubkey", "K"}, {"test", true}},
       appimage_test,
       UpdateSource::feed},
      {"test feed without a port",
       {{"endpoint", "http://127.0.0.1/f"}, {"pubkey", "K"}, {"test", true}},
       appimage_test,
       std::nullopt},
      {"test feed on another host",
       {{"endpoint", "http://10.0.0.1:80/f"}, {"pubkey", "K"}, {"test", true}},
       appimage_test,
       std::nullopt},
      {"blank pubkey", {{"endpoint", "https://x/f"}, {"pubkey", " \t "}}, appimage_test, std::nullopt},
      {"portable", feed, {true, true, true, ""}, UpdateSource::notify},
      {"not an AppImage", feed, {false, false, true, ""}, UpdateSource::notify},
      {"release build ignores test",
       {{"endpoint", "http://127.0.0.1:8080/f"}, {"pubkey", "K"}, {"test", true}},
       {false, true, false, "BUILT"},
       std::nullopt},
      {"release build with its own key", feed, {false, true, false, "BUILT"}, UpdateSource::feed},
      {"release build without a built-in key", feed, {false, true, false, ""}, std::nullopt},
      {"a key of another type", {{"endpoint", "https://x/f"}, {"pubkey", 5}}, appimage_test, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<json> updates;
    // A JSON null must become an empty optional here; otherwise the parser would be handed a
    // present value that happens to be null.
    if (!c.updates.is_null()) updates = c.updates;
    EXPECT_EQ(kl::update_source(kl::parse_update_config(updates), c.facts), c.source) << c.why;
  }
}

TEST(UpdateSourceRule, ReleaseBuildChecksWithItsOwnKey) {
  kl::UpdateConfig config{"https://x/f", "FROM-JSON", "", true, false};
  // The two calls differ only in the third fact, so that fact alone decides whether the built-in
  // key or the one from the configuration is used.
  EXPECT_EQ(kl::signing_key(config, {false, true, false, "BUILT"}), "BUILT");
  EXPECT_EQ(kl::signing_key(config, {false, true, true, "BUILT"}), "FROM-JSON");
}

TEST(NormalizeVersion, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.1.0.0", "2.1.0"},       {"2.1.0", "2.1.0"}, {"2.1.0.1", "2.1.0.1"}, {"1.2.0", "1.2.0"},
      {"1.2.3.4.0", "1.2.3.4.0"}, {".0", ".0"},       {"a.b.c.0", "a.b.c"},   {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(kl::normalize_version(in), out) << in;
}

// dir must stay the first member, since members are initialised in declaration order and both
// paths are built from it.
struct UpdatesWorld {
  TempFolder dir;
  std::string prefs_path = (dir / "data/updates.json").string();
  std::string log_path = (dir / "data/updates.log").string();

  // Passing nullptr for updates gives a configuration without the object. Tests that need an
  // existing preferences file or record write it before calling this. cfg ends with the call, so
  // the returned object must not refer to it.
  std::unique_ptr<kl::Updates> make(json updates = {{"endpoint", "https://x/{edition}"}, {"pubkey", "K"}},
                                    std::string version = "1.4.0", kl::SourceFacts facts = appimage_test) {
    kl::ShellConfig cfg;
    if (!updates.is_null()) cfg.updates = updates;
    return kl::make_updates(cfg, facts, prefs_path, std::move(version), [] { return fixed_ms; });
  }
};

TEST(UpdateEdition, Table) {
  struct Case {
    const char* why;
    json updates;
    const char* appimage;
    const char* edition;
  } cases[] = {
      {"no configuration", nullptr, nullptr, ""},
      {"no edition", {{"endpoint", "https://x/"}}, nullptr, ""},
      {"linux as a package", {{"edition", "linux"}}, nullptr, "deb"},
      {"linux as an AppImage", {{"edition", "linux"}}, "/opt/Korvelin.AppImage", "appimage"},
      {"linux with an empty APPIMAGE", {{"edition", "linux"}}, "", "deb"},
      {"any other edition unchanged", {{"edition", "Beta"}}, "/x", "Beta"},
  };
  for (const auto& c : cases) {
    UpdatesWorld w;
    // Set before make and update_edition run, so that either may read the variable. Each row
    // restores it at the end of its pass.
    AppImageEnv env(c.appimage);
    EXPECT_EQ(kl::update_edition(*w.make(c.updates)), c.edition) << c.why;
  }
}

// Compares the text byte for byte, so key order, the lack of blanks and null for unset values are
// all part of the format. Reading the text back must give an equal Prefs.
TEST(UpdatePrefs, ExactCompactBytes) {
  Prefs p;
  EXPECT_EQ(kl::update_prefs_text(p), R"({"auto":null,"last":null})");
  p.auto_check = false;
  p.last = kl::LastCheck{12, "available", "1.5.0", "line\n\"two\"", true, "d"};
  const std::string text = kl::update_prefs_text(p);
  EXPECT_EQ(text, R"({"auto":false,"last":{"at":12,"outcome":"available","latest":"1.5.0","notes":"line\n\"two\"",)"
                  R"("asked":true,"detail":"d"}})");
  EXPECT_EQ(kl::parse_update_prefs(text), p);
}

// Missing and unknown keys are accepted, but a known key with a wrong type spoils the whole text.
// Repeated keys need a check of their own, because nlohmann::json by default accepts them without
// an error.
TEST(UpdatePrefs, StrictReading) {
  struct Case {
    const char* why;
    const char* text;
    bool valid;
  } cases[] = {
      {"empty object", "{}", true},
      {"blanks around", " \n{\"auto\":true} \n", true},
      {"other keys ignored", R"({"x":[1],"last":{"outcome":"current","y":2}})", true},
      {"auto twice", R"({"auto":true,"auto":false})", false},
      {"a key twice inside last", R"({"last":{"at":1,"at":2}})", false},
      {"auto of another type", R"({"auto":"yes"})", false},
      {"at negative", R"({"last":{"at":-1}})", false},
      {"at a fraction", R"({"last":{"at":1.5}})", false},
      {"asked of another type", R"({"last":{"asked":1}})", false},
      {"last of another type", R"({"last":[]})", false},
      {"something after the value", R"({} x)", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_update_prefs(c.text).has_value(), c.valid) << c.why;
}

TEST(UpdatePrefs, InvalidFileGivesDefaultsAndIsReplacedOnSave) {
  UpdatesWorld w;
  // Both values are the same, so only the repetition makes this file invalid.
  w.dir.write("data/updates.json", R"({"auto":true,"auto":true})");
  auto updates = w.make();
  EXPECT_EQ(updates->prefs(), Prefs{});
  updates->change_prefs([](Prefs& p) {
    p.auto_check = true;
    return true;
  });
  EXPECT_EQ(read_text(w.prefs_path), R"({"auto":true,"last":null})");
}

TEST(UpdatesLog, CutAtTheSizeRule) {
  const std::string line = "9 new\n";
  // 65,536 bytes: kept whole.
  std::string exact = std::string(40000, 'a') + "\n" + std::string(65536 - 40001, 'b');
  ASSERT_EQ(exact.size(), 65536u);
  // The size rule looks at the old text alone, so the result may pass the limit: 65,536 bytes plus
  // the 6 of the new line.
  EXPECT_EQ(kl::cut_updates_log(exact, line), exact + line);
  // 65,537 bytes: from the first line feed at or after byte 32,768.
  std::string over = std::string(32768, 'a') + "\nkept" + std::string(65537 - 32773, 'c');
  // The line feed sits exactly at offset 32,768, after that many letters, and still counts. It is
  // dropped itself, so the kept text begins with "kept".
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(kl::cut_updates_log(over, line), "kept" + std::string(65537 - 32773, 'c') + line);
  // A line feed just before the middle does not count.
  std::string before = std::string(32767, 'a') + "\n" + std::string(32769, 'b') + "\ntail";
  // The first line feed is at offset 32,767, one too early, so the cut moves on to the one at
  // 65,537 and leaves only "tail".
  EXPECT_EQ(kl::cut_updates_log(before, line), "tail" + line);
  // No line feed from the middle on: from the first character boundary there.
  std::string wide;
  while (wide.size() < 65538) wide += "\xC3\xA9";  // é, two bytes each
  // With the extra byte in front, characters start at odd offsets. Offset 32,768 is then the
  // second byte of one, and the cut has to move to 32,769.
  wide = "x" + wide;                               // the middle falls inside a character
  auto cut = kl::cut_updates_log(wide, line);
  EXPECT_TRUE(kl::valid_utf8(cut));
  // Valid UTF-8 alone would also hold if all the old text were lost, so this checks that a whole
  // character was kept at the front.
  EXPECT_EQ(cut.substr(0, 2), "\xC3\xA9");
}

TEST(UpdatesLog, OneLinePerEntryWithItsLineFeedsTurnedToBlanks) {
  UpdatesWorld w;
  auto updates = w.make();
  // The line feed inside the message would otherwise split one entry over two lines.
  kl::append_updates_log(*updates, "check (asked) failed: network: a\nb");
  kl::append_updates_log(*updates, "second");
  EXPECT_EQ(read_text(w.log_path), "1700000123 check (asked) failed: network: a b\n1700000123 second\n");
}

TEST(UpdatesLog, ALogThatIsNotUtf8StartsOver) {
  UpdatesWorld w;
  // The byte FF can't occur in UTF-8. The whole old text is dropped, including its readable part.
  w.dir.write("data/updates.log", "old \xFF\n");
  kl::append_updates_log(*w.make(), "x");
  EXPECT_EQ(read_text(w.log_path), "1700000123 x\n");
}

TEST(MarkInstalled, Table) {
  const std::string record = R"({"auto":null,"last":{"outcome":"installing","latest":"1.4.0"}})";
  struct Case {
    const char* running;
    const char* outcome;
    bool logged;
  } cases[] = {
      {"1.4.0", "installed", true},
      {"1.4.0.0", "installed", true},
      {"1.3.9", "installing", false},
  };
  for (const auto& c : cases) {
    UpdatesWorld w;
    w.dir.write("data/updates.json", record);
    auto updates = w.make({{"endpoint", "https://x/"}, {"pubkey", "K"}}, c.running);
    const auto last = updates->prefs().last;
    ASSERT_TRUE(last) << c.running;
    EXPECT_EQ(last->outcome, c.outcome) << c.running;
    // The record has no "at", which reads as 0, and marking it installed does not put the current
    // time there.
    EXPECT_EQ(last->at, 0u) << c.running;
    EXPECT_EQ(last->latest, "1.4.0") << c.running;
    if (c.logged) {
      EXPECT_EQ(read_text(w.log_path), std::string("1700000123 updated to ") + c.running + "\n");
      EXPECT_EQ(kl::parse_update_prefs(read_text(w.prefs_path))->last->outcome, "installed");
    } else {
      EXPECT_FALSE(std::filesystem::exists(w.log_path)) << c.running;
      // The record leaves out several keys that a save would write, so equal bytes show that the
      // file was not rewritten.
      EXPECT_EQ(read_text(w.prefs_path), record) << c.running;
    }
  }
}

TEST(UpdateStatus, WithoutConfiguration) {
  UpdatesWorld w;
  auto updates = w.make(nullptr);
  const auto s = updates->status();
  // The keys are not in alphabetical order, which a plain nlohmann::json would produce, so the
  // status has to be built in a type that keeps insertion order.
  EXPECT_EQ(s.dump(), R"({"available":false,"auto":false,"autoAllowed":false,"source":null,"route":null,"edition":"",)"
                      R"("version":"1.4.0","platform":"linux","busy":false,"last":null,"flatpak":false})");
}

// A stored choice beats the configured value, which counts as on when absent. Neither helps
// without a source: the last row has plain http without the test flag, so the answer is no even
// with the choice on.
TEST(UpdateStatus, AutoFollowsTheChoiceThenTheConfiguration) {
  struct Case {
    const char* why;
    json updates;
    std::optional<bool> choice;
    bool allowed;
  } cases[] = {
      {"configured default", {{"endpoint", "https://x/"}, {"pubkey", "K"}}, std::nullopt, true},
      {"configured off", {{"endpoint", "https://x/"}, {"pubkey", "K"}, {"auto", false}}, std::nullopt, false},
      {"the choice wins", {{"endpoint", "https://x/"}, {"pubkey", "K"}, {"auto", false}}, true, true},
      {"choice off", {{"endpoint", "https://x/"}, {"pubkey", "K"}}, false, false},
      {"no source, choice on", {{"endpoint", "http://x/"}, {"pubkey", "K"}}, true, false},
  };
  for (const auto& c : cases) {
    UpdatesWorld w;
    auto updates = w.make(c.updates);
    updates->change_prefs([&](Prefs& p) {
      p.auto_check = c.choice;
      return true;
    });
    EXPECT_EQ(kl::auto_update_allowed(*updates), c.allowed) << c.why;
  }
}

TEST(UpdateCommands, SetAutoStoresTheChoiceAndAnswersTheStatus) {
  kltest::ShellWorld world;
  kl::ShellConfig cfg;
  cfg.updates = json{{"endpoint", "https://korvelin.app/feed"}, {"pubkey", "K"}};
  world.minimal_states(false, cfg);
  auto reply = world.call("kl_updates_set_auto", "main", {{"on", false}});
  // Stops here on an error reply, since the lines below read the answer as JSON.
  ASSERT_EQ(reply.kind(), kl::RecordedReply::Kind::json) << reply.text();
  const json status = reply.json();
  EXPECT_EQ(status["auto"], false);
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(read_text(world.dir / "home/data/app.korvelin.studio/updates.json"), R"({"auto":false,"last":null})");
  // Asking again from another window shows that the choice is shared and not tied to the caller.
  EXPECT_EQ(world.call("kl_updates_status", "popup-1").json()["auto"], false);
  // A missing "on" and one that is not a boolean must both be refused.
  for (json bad : {json::object(), json{{"on", "yes"}}}) {
    auto refused = world.call("kl_updates_set_auto", "main", bad);
    EXPECT_EQ(refused.kind(), kl::RecordedReply::Kind::error) << bad.dump();
  }
}

}  // namespace
