/*
 * Pins down which paths a list of grants lets through and what of that list reaches the disk. The
 * first tests feed path strings to grant_key, path_granted and require_granted on lists held in
 * memory; the later ones start from Grants::load with a file in a temporary folder, add grants and
 * read the bytes back. The grant functions change one Grants object, and its snapshot, newest
 * entry first, is what gets compared. Order matters to the callers: it decides which entries the
 * caps drop.
 */
#include "files/grants.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace kl {
namespace {

using test::TempFolder;

// A key is the path with its trailing slashes taken off and nothing else changed: "/a//b///"
// becomes "/a//b", the inner double slash staying. There is no key for a relative or empty path,
// for slashes alone, for a NUL byte or for a ".." component. Only a whole component counts, so
// "/a/..b/c" keeps its key.
TEST(GrantKey, Table) {
  struct Row {
    std::string path;
    std::optional<std::string> key;
  };
  // The row with a NUL passes its length, 6, because a plain literal would end at the NUL and test
  // "/a/b" instead.
  const Row rows[] = {
      {"/Users/X/Plan.PDF/", "/Users/X/Plan.PDF"},  // case kept, trailing slash dropped
      {"/a//b///", "/a//b"},
      {"/a//b\\", "/a//b\\"},  // a backslash is a name character here
      {"/a/./b", "/a/./b"},    // the walk decides, it does not rewrite
      {"/\\", "/\\"},
      {"relative/file", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/..b/c", "/a/..b/c"},
      {std::string("/a/b\0c", 6), std::nullopt},
      {"/a/\xff\xfe", std::nullopt},  // not UTF-8: could not be told apart once stored
      {"/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& r : rows) EXPECT_EQ(grant_key(r.path), r.key) << r.path;
}

// A file grant covers the exact path and the same path with ".kllock" added, so a lock file is
// allowed through the file it belongs to. A folder grant covers the folder and what lies below it,
// matched at a slash: "/f/b/c.txt" passes while "/f/bc", which merely shares the first letters,
// does not. Case counts in both.
TEST(PathGranted, FilesFoldersAndLockFiles) {
  Grants g;
  grant_file(g, "/a/plan.pdf");
  grant_folder(g, "/f/b/");
  struct Row {
    std::string path;
    bool allowed;
  };
  const Row rows[] = {
      {"/a/plan.pdf", true},
      {"/a/plan.pdf/", true},
      {"/a/PLAN.PDF", false},  // another file on this system
      {"/a/plan.pdf.kllock", true},
      {"/a/PLAN.PDF.KLLOCK", false},
      {"/a/plan.pdf/.kllock", false},
      {"/a/other.pdf.kllock", false},
      {"/a/.kllock", false},
      {"/a/plan.pdf\\", false},
      {"/f/b", true},
      {"/f/b/", true},
      {"/f/b/c.txt", true},
      {"/f/b/c/d", true},
      {"/f/b/c/../../x", false},
      {"/f/bc", false},
      {"/f", false},
      {"/F/B/c.txt", false},
      {"f/b/c.txt", false},
      {std::string("/f/b/c\0d", 8), false},
      {"/f/b\\c", false},
  };
  for (const auto& r : rows) EXPECT_EQ(path_granted(g, r.path), r.allowed) << r.path;
  // On success the caller gets the path back to work with; a refusal carries the fixed text
  // instead.
  EXPECT_EQ(require_granted(g, "/a/plan.pdf").value(), "/a/plan.pdf");
  EXPECT_EQ(require_granted(g, "/a/x").error(), not_allowed_text);
}

// A document path is "kl-doc:/", the key, then a name. A file document takes exactly one name
// after the key; a folder document also takes names below it, but no empty part, "..", or
// backslash. The key and the scheme are matched by case, whereas the stored "Report" still admits
// "report".
TEST(PathGranted, Documents) {
  // The two lists differ only in the last field, the folder flag, so a differing answer can come
  // from nothing else.
  Grants g(std::nullopt, GrantList{{}, {}, {{"ab12", "content://x", "Report", false}}});
  Grants folder_doc(std::nullopt, GrantList{{}, {}, {{"ab12", "content://x", "Report", true}}});
  struct Row {
    std::string path;
    bool file_doc;
    bool folder_doc;
  };
  const Row rows[] = {
      {"kl-doc:/ab12/report", true, true},
      {"kl-doc:/ab12", false, false},
      {"kl-doc:/ab12/", false, false},
      {"kl-doc:/AB12/report", false, false},
      {"kl-doc:/ab12/report/inner", false, true},
      {"kl-doc:/ab12/report//inner", false, false},
      {"kl-doc:/ab12/..", false, false},
      {"kl-doc:/ab12/a\\b", false, false},
      {"kl-doc:/xyz/report", false, false},
      {"KL-DOC:/ab12/report", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(path_granted(g, r.path), r.file_doc) << r.path;
    EXPECT_EQ(path_granted(folder_doc, r.path), r.folder_doc) << r.path;
  }
}

// Granting "/a/one/" yields the key already held for "/a/one", so the entry moves to the front and
// the list does not grow. grant_path on a name ending in ".klsheets", upper case included, also
// grants the folder around it. A bare ".klsheets" and the longer ".klsheetsx" count as plain
// files, which leaves "/x" as the only folder.
TEST(GrantList, RegrantMovesToFrontAndSheetsGrantTheirFolder) {
  Grants g;
  grant_file(g, "/a/one");
  grant_file(g, "/a/two");
  grant_file(g, "/a/one/");
  grant_path(g, "/x/Sheets.KLSHEETS");
  grant_path(g, "/y/.klsheets");
  grant_path(g, "/z/a.klsheetsx");
  auto list = g.snapshot();
  EXPECT_EQ(list.files,
            (std::vector<std::string>{"/z/a.klsheetsx", "/y/.klsheets", "/x/Sheets.KLSHEETS", "/a/one", "/a/two"}));
  EXPECT_EQ(list.dirs, (std::vector<std::string>{"/x"}));
}

TEST(GrantList, CapsDropTheOldest) {
  Grants g;
  // One more than the cap: 0 to 1000 makes 1001 files, so entry 0 falls out and 1 becomes the
  // last. The folders do the same with 101.
  for (int i = 0; i <= 1000; ++i) grant_file(g, "/f/" + std::to_string(i));
  for (int i = 0; i <= 100; ++i) grant_folder(g, "/d/" + std::to_string(i));
  auto list = g.snapshot();
  // Stops the test on a wrong size, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(list.files.size(), max_file_grants);
  EXPECT_EQ(list.files.front(), "/f/1000");
  EXPECT_EQ(list.files.back(), "/f/1");
  ASSERT_EQ(list.dirs.size(), max_folder_grants);
  EXPECT_EQ(list.dirs.front(), "/d/100");
  EXPECT_EQ(list.dirs.back(), "/d/1");
  // An entry dropped by the cap loses its access at once.
  EXPECT_FALSE(path_granted(g, "/f/0"));
  EXPECT_FALSE(path_granted(g, "/d/0/x"));
}

// Reading the file straight after each call shows that a grant is saved before the call returns.
// The text has no spaces, keeps the order files, dirs, docs, escapes quotes and writes other UTF-8
// bytes as they are.
TEST(GrantsFile, ExactBytesAndReload) {
  TempFolder tmp;
  std::string file = tmp / "data/grants.json";  // the folder is made on the first save
  auto g = Grants::load(file);
  grant_file(*g, "/home/p/Plan \"1\".pdf");
  EXPECT_EQ(test::read_text(file), R"({"files":["/home/p/Plan \"1\".pdf"],"dirs":[],"docs":[]})");
  grant_folder(*g, "/home/p/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(test::read_text(file),
            "{\"files\":[\"/home/p/Plan \\\"1\\\".pdf\"],\"dirs\":[\"/home/p/\xc3\xa9t\xc3\xa9\"],\"docs\":[]}");
  EXPECT_EQ(test::names_in(tmp / "data"), std::vector<std::string>{"grants.json"});  // no temporary left
  // It names the person's files: the person's alone to read, even over a file that was not.
  EXPECT_EQ(test::mode_of(file), 0600);
  ::chmod(file.c_str(), 0644);
  // This save has to end with 0600 again; setting the mode only when the file is first made would
  // fail here.
  grant_file(*g, "/home/p/other");
  EXPECT_EQ(test::mode_of(file), 0600);

  auto again = Grants::load(file);
  EXPECT_EQ(again->snapshot(), g->snapshot());
  EXPECT_TRUE(path_granted(*again, "/home/p/\xc3\xa9t\xc3\xa9/sub/x"));
}

// A text is taken whole or refused whole. An unknown key such as "other" is skipped and a missing
// "dir" means false, but a missing list or name, a repeated key or a value of the wrong type
// refuses everything.
TEST(GrantsFile, ReadingRules) {
  struct Row {
    const char* text;
    std::optional<GrantList> list;
  };
  const Row rows[] = {
      {R"({"files":["/a"],"dirs":["/d"],"docs":[{"key":"ab","uri":"u","name":"n"}],"other":1})",
       GrantList{{"/a"}, {"/d"}, {{"ab", "u", "n", false}}}},
      {R"({"files":[],"dirs":[],"docs":[{"key":"ab","uri":"u","name":"n","dir":true}]})",
       GrantList{{}, {}, {{"ab", "u", "n", true}}}},
      {R"({"files":["/a"],"dirs":["/d"]})", std::nullopt},  // docs missing: nothing kept
      {R"({"files":["/a"],"files":["/b"],"dirs":[],"docs":[]})", std::nullopt},
      {R"({"files":[1],"dirs":[],"docs":[]})", std::nullopt},
      {R"({"files":[],"dirs":[],"docs":[{"key":"ab","uri":"u"}]})", std::nullopt},
      {R"({"files":[],"dirs":[],"docs":[{"key":"ab","uri":"u","name":"n","dir":"yes"}]})", std::nullopt},
      {R"({"files":[],"dirs":[],"docs":[{"key":"ab","key":"cd","uri":"u","name":"n"}]})", std::nullopt},
      {"[]", std::nullopt},
      {"{\"files\":[", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    auto read = read_grant_list(r.text);
    EXPECT_EQ(read.ok(), r.list.has_value()) << r.text;
    // Compares only when both sides hold a list; a mismatch between them has been reported just
    // above.
    if (read && r.list) {
      EXPECT_EQ(*read, *r.list) << r.text;
    }
  }
}

TEST(GrantsFile, CorruptOrMissingFileLoadsEmpty) {
  TempFolder tmp;
  test::write_text(tmp / "grants.json", R"({"files":["/a"],"dirs":[)");
  // A text cut off midway, a name that does not exist and a folder in place of a file: load
  // answers each with an empty list, not an error.
  for (const std::filesystem::path& file : {tmp / "grants.json", tmp / "none.json", tmp.path()}) {
    auto g = Grants::load(file);
    EXPECT_EQ(g->snapshot(), GrantList{}) << file;
  }
  EXPECT_EQ(test::read_text(tmp / "grants.json"), R"({"files":["/a"],"dirs":[)");  // left until the next grant
}

TEST(GrantsFile, LongListsAreCutToTheCapsOnLoad) {
  TempFolder tmp;
  GrantList big;
  // Lists run newest first, so entry 0 must survive and the cut falls on the tail: 1500 files
  // shrink to 1000, 150 folders to 100.
  for (int i = 0; i < 1500; ++i) big.files.push_back("/f/" + std::to_string(i));
  for (int i = 0; i < 150; ++i) big.dirs.push_back("/d/" + std::to_string(i));
  test::write_text(tmp / "grants.json", grant_list_json(big));
  auto list = Grants::load(tmp / "grants.json")->snapshot();
  EXPECT_EQ(list.files.size(), max_file_grants);
  EXPECT_EQ(list.files.front(), "/f/0");
  EXPECT_EQ(list.dirs.size(), max_folder_grants);
}

// Every change writes the file under the lock, so the file on disk is always a state the
// list really had, and after the last change it is the list.
TEST(GrantsFile, ConcurrentGrantsLeaveTheLastStateOnDisk) {
  TempFolder tmp;
  auto g = Grants::load(tmp / "grants.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Eight threads with 40 files each make 320 different paths, well under the cap, so a
      // missing one was lost in a race. Each thread grants its folder at i = 0, 10, 20 and 30, and
      // those repeats must still leave 8 folders.
      for (int i = 0; i < 40; ++i) {
        grant_file(*g, "/f/" + std::to_string(t) + "/" + std::to_string(i));
        if (i % 10 == 0) grant_folder(*g, "/d/" + std::to_string(t));
        (void)path_granted(*g, "/d/0/x");
      }
    });
  // The file and the snapshot are read one after the other, so no thread may still be granting by
  // then.
  for (auto& th : threads) th.join();
  auto on_disk = read_grant_list(test::read_text(tmp / "grants.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, g->snapshot());
  EXPECT_EQ(on_disk->files.size(), 320u);
  EXPECT_EQ(on_disk->dirs.size(), 8u);
  EXPECT_EQ(test::names_in(tmp.path()), std::vector<std::string>{"grants.json"});
}

TEST(GrantsFile, WithoutADataFolderNothingIsWritten) {
  TempFolder tmp;
  Grants g;
  grant_file(g, (tmp / "x").string());
  EXPECT_TRUE(path_granted(g, (tmp / "x").string()));
  EXPECT_TRUE(test::names_in(tmp.path()).empty());
}

}  // namespace
}  // namespace kl
