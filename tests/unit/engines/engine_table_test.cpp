// Finding engines on a tree of the test's own, and the memory file engines.conf.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "core/config.hpp"
#include "engines/engine_table.hpp"
#include "engines/engines_conf.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::ScopedEnv;
using kl::test::TempFolder;

// A data folder and install places inside one temporary tree.
struct EngineWorld {
  // Declared first because the members below build their paths from it, and members are
  // initialised in the order they are declared.
  TempFolder dir;
  // Puts engines.conf inside the temporary tree, so the tests neither read nor change the real
  // one.
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  kl::EnginePlaces places{{(dir / "bin").string(), (dir / "usr-bin").string()}, {(dir / "Epic Games").string()}};
  // Clears a portable folder set earlier in the same process, since the tests count on the data
  // path leading into the temporary tree.
  EngineWorld() { kl::set_portable_folder(std::nullopt); }

  std::string program(const std::string& at) { return dir.write(at, "#!/bin/sh\n").string(); }
  // The editor sits four levels below the version folder. UnrealSearch climbs the same four levels
  // to get the folder's name back.
  std::string editor(const std::string& ue) {
    return program("Epic Games/" + ue + "/Engine/Binaries/Linux/UnrealEditor");
  }
  std::string conf_path() const { return *kl::data_path("engines.conf"); }
  // Saves through the real writer. A failed ASSERT here leaves this helper but not the test that
  // called it.
  void remember(const std::string& id, const std::string& path) {
    ASSERT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c[id] = path; }).ok());
  }
  // For ids in the table only: engine_by_id gives a null pointer for others, and it is
  // dereferenced here.
  kl::EngineInfo find(const char* id) { return kl::find_engine(*kl::engine_by_id(id), places); }
};

// Comparing the written JSON checks the order of the fields along with their values.
std::string info(const kl::EngineInfo& i) { return kl::write_engine_info(i); }

TEST(EngineTable, RowsInListOrder) {
  std::vector<std::string> ids;
  for (const auto& row : kl::engine_table()) ids.emplace_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"unreal", "prusaslicer", "orcaslicer"}));
  EXPECT_EQ(kl::engine_by_id("Unreal"), nullptr);
  EXPECT_EQ(kl::engine_by_id("blender"), nullptr);
}

TEST(EngineTable, ProgramCheck) {
  EngineWorld w;
  // The cases below hold references to these two copies, so they must live as long as the table.
  auto prusa = *kl::engine_by_id("prusaslicer");
  auto orca = *kl::engine_by_id("orcaslicer");
  w.program("t/Prusa-Slicer.EXE");
  w.program("t/prusa-slicer");
  // A folder with an accepted name, which must still be refused as no program file.
  fs::create_directories(w.dir / "t/folder/prusa-slicer");
  w.program("t/PrusaSlicer.app/Contents/MacOS/PrusaSlicer");
  w.program("t/plain/PrusaSlicer.app");  // a file, not a bundle
  fs::create_directories(w.dir / "t/link");
  // The link's own name is an accepted one, and the answer is the link's path, not that of its
  // target.
  fs::create_symlink(w.dir / "t/prusa-slicer", w.dir / "t/link/prusa-slicer-console");
  // The name is checked before the disk: a missing file with a wrong name gives not_this_program,
  // and a missing one with a right name gives not_found. Case and an .exe ending do not matter,
  // and a bundle is answered with the program inside it.
  struct Case {
    const kl::EngineEntry& entry;
    std::string path;
    std::string answer;  // the program, or the refusal
  } cases[] = {
      {prusa, "t/Prusa-Slicer.EXE", "t/Prusa-Slicer.EXE"},
      {prusa, "t/prusa-slicer", "t/prusa-slicer"},
      {prusa, "t/PrusaSlicer.app", "t/PrusaSlicer.app/Contents/MacOS/PrusaSlicer"},
      {prusa, "t/plain/PrusaSlicer.app", "not_this_program: that file is not PrusaSlicer's program"},
      {orca, "t/prusa-slicer", "not_this_program: that file is not OrcaSlicer's program"},
      {orca, "t/missing-and-wrong", "not_this_program: that file is not OrcaSlicer's program"},
      {prusa, "t/missing/prusaslicer", "not_found: that file is not there"},
      {prusa, "t/folder/prusa-slicer", "not_found: that is not a program file"},
      {prusa, "t/link/prusa-slicer-console", "t/link/prusa-slicer-console"},
  };
  for (const auto& c : cases) {
    auto checked = kl::check_program_path(c.entry, (w.dir / c.path).string());
    // Takes the temporary folder off the path by text alone. Resolving links here would hide
    // whether the link or its target was returned.
    std::string got = checked ? fs::path(*checked).lexically_relative(w.dir.path()).string() : checked.error();
    EXPECT_EQ(got, c.answer) << c.path;
  }
}

TEST(EngineTable, NothingInstalledNothingFound) {
  EngineWorld w;
  for (const char* id : {"unreal", "prusaslicer", "orcaslicer"}) {
    auto i = w.find(id);
    EXPECT_FALSE(i.found) << id;
    EXPECT_EQ(i.why, "not_found");
    // The joined text is empty just when both parts are.
    EXPECT_EQ(i.version + i.path, "");
  }
  EXPECT_EQ(
      info(w.find("orcaslicer")),
      R"({"id":"orcaslicer","name":"OrcaSlicer","kind":"slicer","found":false,"version":"","path":"","why":"not_found"})");
}

// Both folders hold a program with an accepted name. bin is listed before usr-bin in the places,
// so its program is the answer.
TEST(EngineTable, SlicersInTheFoldersInOrder) {
  EngineWorld w;
  w.program("usr-bin/prusa-slicer-console");
  auto later_name = w.program("bin/prusaslicer");  // an earlier folder wins over an earlier name
  auto i = w.find("prusaslicer");
  EXPECT_EQ(info(i), R"({"id":"prusaslicer","name":"PrusaSlicer","kind":"slicer","found":true,"version":"","path":")" +
                         later_name + R"(","why":"unknown_version"})");
}

TEST(EngineTable, UnrealSearch) {
  // Version folders are ordered by their bytes, and '9' sorts after '1', so UE_5.9 is taken over
  // UE_5.10. A remembered editor goes before the search even when it is too old, and the search
  // steps in when its file is gone.
  struct Case {
    const char* why;
    std::vector<std::string> installed;
    std::string remembered;  // an editor under dir, or ""
    bool remembered_exists = true;
    std::string path, version, answer;
  } cases[] = {
      {"names compare as bytes: UE_5.9 before UE_5.10", {"UE_5.10", "UE_5.9"}, "", true, "UE_5.9", "5.9", ""},
      {"newest first", {"UE_5.3", "UE_5.4"}, "", true, "UE_5.4", "5.4", ""},
      {"only an old one", {"UE_5.2"}, "", true, "UE_5.2", "5.2", "too_old"},
      {"a remembered old editor wins", {"UE_5.4"}, "UE_5.2", true, "UE_5.2", "5.2", "too_old"},
      {"a deleted one falls back", {"UE_5.4"}, "UE_5.2", false, "UE_5.4", "5.4", ""},
      {"no version folder above", {}, "custom", true, "custom", "", "unknown_version"},
      {"folders without a version give nothing", {"UE_5", "UE_5.x"}, "", true, "", "", "not_found"},
  };
  for (const auto& c : cases) {
    // A new world for each row, so editors and memory from one row are not seen by the next.
    EngineWorld w;
    for (const auto& ue : c.installed) w.editor(ue);
    if (!c.remembered.empty()) {
      auto path = (w.dir / "elsewhere" / c.remembered / "Engine/Binaries/Linux/UnrealEditor").string();
      // program() takes a path below the temporary folder, so the full path is made relative
      // again.
      if (c.remembered_exists) w.program(fs::relative(path, w.dir.path()).string());
      // Remembered whether or not the file was made, which is how the row with a deleted editor
      // comes about.
      w.remember("unreal", path);
    }
    auto i = w.find("unreal");
    std::string where =
        i.path.empty() ? ""
                       : fs::path(i.path).parent_path().parent_path().parent_path().parent_path().filename().string();
    EXPECT_EQ(where, c.path) << c.why;
    EXPECT_EQ(i.version, c.version) << c.why;
    EXPECT_EQ(i.why, c.answer) << c.why;
    // An editor of unknown version still counts as found. One that is too old does not, though its
    // path and version are filled in.
    EXPECT_EQ(i.found, c.answer.empty() || c.answer == "unknown_version") << c.why;
  }
}

TEST(EngineTable, FindInFoldersKeepsEveryHitFolderFirst) {
  EngineWorld w;
  auto a = w.program("one/usdview");
  auto b = w.program("two/usdview");
  auto c = w.program("two/viewer");
  // A folder with a wanted name is not a hit.
  fs::create_directories(w.dir / "one/viewer");
  std::vector<std::string> names{"viewer", "usdview"}, folders{(w.dir / "one").string(), (w.dir / "two").string()};
  // Folders are the outer order and names the inner one. Folder one gives just usdview, and folder
  // two gives viewer before usdview, as in the list of names.
  EXPECT_EQ(kl::find_in_folders(names, folders), (std::vector<std::string>{a, c, b}));
}

TEST(EnginesConf, Reading) {
  // The reader drops single lines and keeps the rest. In an add-on key the middle part may not
  // have capitals, as Bad_Id shows, while the last part may, as in Tool.sh. The text with a NUL is
  // given its length of 31, or the string would end at the NUL.
  struct Case {
    const char* why;
    std::string text;
    kl::EnginesConf map;
  } cases[] = {
      {"CRLF and a last line without LF", "unreal\t/u\r\norcaslicer\t/o", {{"orcaslicer", "/o"}, {"unreal", "/u"}}},
      {"empty value, no tab, unknown keys",
       "unreal\t\nno tab\nblender\t/b\nallow:x:y\tallowed\nprogram:Bad_Id:tool\t/t\n",
       {}},
      {"add-on keys",
       "allow:my-addon:tool\tallowed\nprogram:my-addon:Tool.sh\t/t\n",
       {{"allow:my-addon:tool", "allowed"}, {"program:my-addon:Tool.sh", "/t"}}},
      {"the later duplicate wins", "orcaslicer\t/a\norcaslicer\t/b\n", {{"orcaslicer", "/b"}}},
      {"a tab in a value is kept", "unreal-project\t/p\tq\n", {{"unreal-project", "/p\tq"}}},
      {"a non-UTF-8 line is skipped, not the file", "unreal\t/u\xff\nprusaslicer\t/p\n", {{"prusaslicer", "/p"}}},
      {"a line with a NUL is skipped", std::string("unreal-project\t/p\0/q\nunreal\t/u\n", 31), {{"unreal", "/u"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_engines_conf(c.text), c.map) << c.why;
}

TEST(EnginesConf, WritingInByteOrder) {
  // Given out of order on purpose. In the output unreal comes before unreal-project, since a key
  // sorts before a longer one that begins with it.
  kl::EnginesConf conf{{"unreal-project", "/p"}, {"unreal", "/u"},     {"prusaslicer", "/s"},
                       {"program:a1:t", "/t"},   {"orcaslicer", "/o"}, {"allow:a1:t", "allowed"}};
  EXPECT_EQ(kl::write_engines_conf(conf).value(),
            "allow:a1:t\tallowed\norcaslicer\t/o\nprogram:a1:t\t/t\nprusaslicer\t/s\nunreal\t/u\nunreal-project\t/p\n");
  EXPECT_EQ(kl::write_engines_conf({}).value(), "");
  // Tab, LF, CR and NUL are refused in a value. The length 4 keeps the NUL and the b after it in
  // the string.
  for (std::string bad : {std::string("/a\tb"), std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)})
    EXPECT_EQ(kl::write_engines_conf({{"unreal", bad}}).error(), "invalid: that path cannot be remembered");
}

TEST(EnginesConf, SavingCreatesKeepsAndRefuses) {
  EngineWorld w;
  // There is nothing to erase, but the save still writes the file.
  ASSERT_TRUE(kl::save_engines_conf([](kl::EnginesConf& c) { c.erase("unreal"); }).ok());
  EXPECT_EQ(kl::test::read_text(w.conf_path()), "");  // made with its folder
  kl::test::write_text(w.conf_path(), "junk\nunreal-project\t/p\tq\norcaslicer\t/o\n");
  // The new value is fine, but a save writes the whole map again, so one value that cannot be
  // written refuses all of it.
  auto refused = kl::save_engines_conf([](kl::EnginesConf& c) { c["unreal"] = "/u"; });
  EXPECT_EQ(refused.error(), "invalid: that path cannot be remembered");  // the tab of another value
  // A refused save leaves the file byte for byte as it was, with the junk line too.
  EXPECT_EQ(kl::test::read_text(w.conf_path()), "junk\nunreal-project\t/p\tq\norcaslicer\t/o\n");
  kl::test::write_text(w.conf_path(), "junk\norcaslicer\t/o\n");
  ASSERT_TRUE(kl::save_engines_conf([](kl::EnginesConf& c) { c["unreal"] = "/u"; }).ok());
  EXPECT_EQ(kl::test::read_text(w.conf_path()), "orcaslicer\t/o\nunreal\t/u\n");  // junk dropped
}

TEST(EnginesConf, AFileThatCannotBeReadFailsTheSaveInsteadOfBeingErased) {
  EngineWorld w;
  kl::test::write_text(w.conf_path(), "placeholder");
  fs::remove(w.conf_path());
  fs::create_directories(w.conf_path());  // a folder where the file should be
  auto saved = kl::save_engines_conf([](kl::EnginesConf& c) { c["unreal"] = "/u"; });
  EXPECT_FALSE(saved.ok());
  // The save must not clear away what it could not read in order to put a new file there.
  EXPECT_TRUE(fs::is_directory(w.conf_path()));
  fs::remove(w.conf_path());
  // Up to the cap it is read; one byte past it the save fails with a code a page can tell.
  const std::string line = "orcaslicer\t/o\n";
  // Filler of such a size that, with the line added, the file is exactly at the cap. It has no
  // tab, so the reader skips it.
  std::string big(kl::settings_file_max_bytes - line.size(), '#');
  // Ends the filler line, so that the orcaslicer entry starts on a line of its own.
  big.back() = '\n';
  kl::test::write_text(w.conf_path(), big + line);
  ASSERT_TRUE(kl::save_engines_conf([](kl::EnginesConf& c) { c["unreal"] = "/u"; }).ok());
  EXPECT_EQ(kl::test::read_text(w.conf_path()), "orcaslicer\t/o\nunreal\t/u\n");
  kl::test::write_text(w.conf_path(), big + "#" + line);
  EXPECT_EQ(kl::save_engines_conf([](kl::EnginesConf& c) { c["unreal"] = "/u"; }).error(),
            "too_large: engines.conf is too large to be read");
}

// Each save reads the file, changes the map and writes it back. If two of these overlapped, one
// key would be lost and the count at the end would fall below 16.
TEST(EnginesConf, ManyThreadsSavingAtOnceAllStay) {
  EngineWorld w;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([i] {
      // A key for each thread, so no save replaces another's entry. The index is captured by value
      // because the loop goes on changing it.
      auto key = "program:addon" + std::to_string(i) + ":tool";
      EXPECT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c[key] = "/p" + std::to_string(i); }).ok());
    });
  // All saves must be finished before the count, and before the world with its temporary folder
  // goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(kl::read_engines_conf().size(), 16u);
}

}  // namespace
