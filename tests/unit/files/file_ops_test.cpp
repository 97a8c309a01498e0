/*
 * Calls the file operations directly on real files, without commands or grants in between. The
 * tests build files, folders and links in a temporary folder of their own, run an operation and
 * compare its result, and where it changes something, what is left on the disk. An ordinary "no",
 * such as a name already taken or nothing to remove, is a successful result that holds false; a
 * real failure carries an error text, often with a prefix such as "not_found". Those texts are
 * compared in full, so a changed wording breaks these tests.
 */
#include "files/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace kl {
namespace {

using test::names_in;
using test::read_text;
using test::span_of;
using test::TempFolder;
using test::write_text;

TEST(CreateExclusive, OnlyWhenNothingHasTheName) {
  TempFolder tmp;
  write_text(tmp / "file", "keep");
  std::filesystem::create_directory(tmp / "folder");
  // The link's target does not exist, but its name is taken all the same. Following the link would
  // create tmp/nowhere, which is checked below.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    auto made = create_exclusive_task(tmp / name, span_of("lock"));
    ASSERT_TRUE(made) << name;
    EXPECT_FALSE(*made) << name;
  }
  EXPECT_EQ(read_text(tmp / "file"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  // The folders sub and dir are missing, and creating the file makes them on the way.
  auto made = create_exclusive_task(tmp / "sub/dir/plan.kllock", span_of("me"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_text(tmp / "sub/dir/plan.kllock"), "me");
}

TEST(CreateExclusive, ExactlyOneOfManyThreadsWins) {
  TempFolder tmp;
  std::string lock = tmp / "plan.kl.kllock";
  std::atomic<int> created{0}, failed{0};
  std::vector<std::thread> threads;
  // The number is captured by value, since the loop goes on changing i while the threads run.
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      auto made = create_exclusive_task(lock, span_of(std::to_string(i)));
      // A thread that loses gets false, which neither counter sees. One created and none failed
      // therefore means that the other 31 lost in the ordinary way.
      if (!made)
        ++failed;
      else if (*made)
        ++created;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

TEST(RemoveFile, FilesLinksFoldersAndNothing) {
  TempFolder tmp;
  write_text(tmp / "file", "x");
  write_text(tmp / "target", "t");
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink(tmp / "target", tmp / "link");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Row {
    std::string name;
    // Empty when an error is expected instead of an answer.
    std::optional<bool> removed;
    std::string error;
  };
  // The rows run in order on one folder, so the second "file" finds it already removed by the
  // first.
  const Row rows[] = {
      {"file", true, ""}, {"file", false, ""},    {"missing", false, ""},
      {"link", true, ""}, {"dangling", true, ""}, {"folder", std::nullopt, "not_a_file: that is a folder"},
  };
  for (const auto& r : rows) {
    auto removed = remove_file_task(tmp / r.name);
    if (r.removed) {
      ASSERT_TRUE(removed) << r.name;
      EXPECT_EQ(*removed, *r.removed) << r.name;
    } else {
      ASSERT_FALSE(removed) << r.name;
      EXPECT_EQ(removed.error(), r.error);
    }
  }
  // Removing a link takes the link alone: target is still there, and so is the refused folder.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "target"}));
}

TEST(Stat, RegularFilesOnlyLinksFollowed) {
  TempFolder tmp;
  write_text(tmp / "file", "12345");
  // Sets access and modification time. The expected value is in milliseconds with the rest cut
  // off: 1700000000 s and 123456789 ns give 1700000000123.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, (tmp / "file").c_str(), times, 0);
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");

  auto st = stat_regular_file(tmp / "link");
  ASSERT_TRUE(st);
  // Asked through the link, the size is that of the five bytes in the file behind it.
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->mtime, 1700000000123.0);
  EXPECT_FALSE(stat_regular_file(tmp / "folder"));
  EXPECT_FALSE(stat_regular_file(tmp / "missing"));

  // Ten seconds before 1970. A file system may refuse such a time, so the check runs only if it
  // was set. The file is still reported, just without a time.
  timespec old[2] = {{-10, 0}, {-10, 0}};
  if (::utimensat(AT_FDCWD, (tmp / "file").c_str(), old, 0) == 0) {
    auto before_1970 = stat_regular_file(tmp / "file");
    ASSERT_TRUE(before_1970);
    EXPECT_FALSE(before_1970->mtime);
  }
}

TEST(ListDir, FoldersFirstThenNamesIgnoringCase) {
  TempFolder tmp;
  for (const char* f : {"b.txt", "a.txt", "C.txt", ".hidden", "\xc3\x89t\xc3\xa9.txt"}) write_text(tmp / f, "");
  std::filesystem::create_directory(tmp / "A");
  std::filesystem::create_directory(tmp / "z");
  // A link to a folder is listed as no folder, so it sorts among the files.
  std::filesystem::create_symlink(tmp / "A", tmp / "linked");
  auto list = list_folder(tmp.path());
  ASSERT_TRUE(list);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.dir);
  // Plain byte order would put C.txt before a.txt; ignoring case puts it after b.txt. The name
  // with É comes after all the ASCII ones.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A", true},
                                                            {"z", true},
                                                            {".hidden", false},
                                                            {"a.txt", false},
                                                            {"b.txt", false},
                                                            {"C.txt", false},
                                                            {"linked", false},
                                                            {"\xc3\x89t\xc3\xa9.txt", false}}));
  EXPECT_EQ(list_folder(tmp / "b.txt").error(), "Not a directory (os error 20)");
  EXPECT_EQ(list_folder(tmp / "missing").error(), "not_found: No such file or directory (os error 2)");
}

TEST(ReadFile, ContentAndFailures) {
  TempFolder tmp;
  // The length is given because the text would otherwise end at the zero byte, which must survive
  // the read.
  write_text(tmp / "file", std::string("a\0b", 3));
  EXPECT_EQ(read_file_for_page(tmp / "file").value(), (Bytes{'a', 0, 'b'}));
  std::filesystem::create_directory(tmp / "folder");
  EXPECT_EQ(read_file_for_page(tmp / "missing").error(), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(read_file_for_page(tmp / "folder").error(), "Is a directory (os error 21)");
  // A FIFO would hold the pool's thread until a writer came.
  ::mkfifo((tmp / "fifo").c_str(), 0600);
  EXPECT_EQ(read_file_for_page(tmp / "fifo").error(), not_regular_text);
  // Root reads past permission bits, so the refusal is checked as nobody, who may enter
  // the folder but not read the file.
  write_text(tmp / "secret", "s");
  ::chmod((tmp / "secret").c_str(), 0);
  ::chmod(tmp.str().c_str(), 0711);
  std::string secret = tmp / "secret";
  EXPECT_EQ(test::as_unprivileged([&] { return read_file_for_page(secret).error(); }),
            "permission_denied: Permission denied (os error 13)");
}

TEST(ReadFile, TooLargeForAPageIsRefusedWithoutReadingIt) {
  TempFolder tmp;
  std::string huge = tmp / "huge";
  write_text(huge, "");
  // One byte past the limit, the smallest size that has to be refused.
  std::filesystem::resize_file(huge, max_read_bytes + 1);  // sparse: costs no disk
  EXPECT_EQ(read_file_for_page(huge).error(), too_large_text);
}

}  // namespace
}  // namespace kl
