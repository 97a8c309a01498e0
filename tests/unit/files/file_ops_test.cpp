#include "files/file_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
using test::TempFolder;
using test::write_text;

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

mode_t current_umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(IoErrorText, CodesAndMessages) {
  EXPECT_EQ(io_error_text(ENOENT), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "permission_denied: Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(EPERM), "permission_denied: Operation not permitted (os error 1)");
  EXPECT_EQ(io_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempFolder tmp;
  std::string target = tmp / "new/deeper/plan.kl";
  ASSERT_TRUE(atomic_write_task(target, span_of("first")));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(test::mode_of(target), 0666 & ~current_umask());
  ASSERT_TRUE(atomic_write_task(target, span_of("second, longer")));
  EXPECT_EQ(read_text(target), "second, longer");
  ASSERT_TRUE(atomic_write_task(target, span_of("")));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(tmp / "new/deeper"), std::vector<std::string>{"plan.kl"});
}

class AtomicWriteRoute : public ::testing::TestWithParam<TempFile> {};
INSTANTIATE_TEST_SUITE_P(BothTemporaryFiles, AtomicWriteRoute,
                         ::testing::Values(TempFile::unnamed_if_possible, TempFile::named),
                         [](const auto& info) { return info.param == TempFile::named ? "named" : "unnamed"; });

TEST_P(AtomicWriteRoute, KeepsPermissionBitsOfTheFileItReplaces) {
  TempFolder tmp;
  for (mode_t mode : {0600, 0640, 0755, 0444}) {
    std::string target = tmp / ("m" + std::to_string(mode));
    write_text(target, "old");
    ::chmod(target.c_str(), mode);
    ASSERT_TRUE(atomic_write_task(target, span_of("new"), GetParam()));
    EXPECT_EQ(test::mode_of(target), mode);
    EXPECT_EQ(read_text(target), "new");
  }
}

TEST(AtomicWrite, ReplacesALinkItselfNotItsTarget) {
  TempFolder tmp;
  write_text(tmp / "real", "real");
  std::filesystem::create_symlink(tmp / "real", tmp / "link");
  ASSERT_TRUE(atomic_write_task(tmp / "link", span_of("new")));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(read_text(tmp / "link"), "new");
  EXPECT_EQ(read_text(tmp / "real"), "real");
}

TEST_P(AtomicWriteRoute, FailuresLeaveTheTargetAndNoTemporary) {
  TempFolder tmp;
  std::filesystem::create_directory(tmp / "folder");
  std::string long_name(250, 'n');
  write_text(tmp / long_name, "old");
  struct Row {
    std::string target;
    std::string error;
  };
  const Row rows[] = {
      {tmp / "folder", "Is a directory (os error 21)"},
      {tmp / long_name, "File name too long (os error 36)"},
      {tmp / "plain/below", "Not a directory (os error 20)"},
      {"/", "no folder"},
      {tmp / "..", "no file name"},
  };
  write_text(tmp / "plain", "plain");
  for (const auto& r : rows) {
    auto done = atomic_write_task(r.target, span_of("new"), GetParam());
    ASSERT_FALSE(done) << r.target;
    EXPECT_EQ(done.error(), r.error) << r.target;
  }
  EXPECT_EQ(read_text(tmp / long_name), "old");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "folder"));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", long_name, "plain"}));
}

// Many writers of one path: each has its own temporary file and the last rename wins.
TEST_P(AtomicWriteRoute, ConcurrentWritersOfOnePath) {
  TempFolder tmp;
  std::string target = tmp / "shared";
  std::vector<std::string> contents;
  for (int i = 0; i < 16; ++i) contents.push_back(std::string(1000 + i, char('a' + i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& c : contents)
    threads.emplace_back([&, &c = c] {
      for (int k = 0; k < 20; ++k)
        if (!atomic_write_task(target, span_of(c), GetParam())) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(contents.begin(), contents.end(), read_text(target)), contents.end());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared"});
}

// Whether this process is writing into `folder` right now (an open descriptor there).
bool writing_into(pid_t pid, const std::string& folder) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto where = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && where.string().rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

TEST(AtomicWrite, AWriterKilledPartWayLeavesTheOldFileAndNoTemporary) {
  TempFolder tmp;
  std::string target = tmp / "drawing";
  write_text(target, "old drawing");
  std::string big(256 << 20, 'x');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto done = atomic_write_task(target, span_of(big));
    ::_exit(done ? 0 : 1);
  }
  // Kill it once it has the file open (or let it finish if it is faster than us).
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (writing_into(child, tmp.path())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::yield();
  }
  std::string now = read_text(target);
  EXPECT_TRUE(now == "old drawing" || now == big) << now.size();
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"drawing"});
}

TEST(CreateExclusive, OnlyWhenNothingHasTheName) {
  TempFolder tmp;
  write_text(tmp / "file", "keep");
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    auto made = create_exclusive_task(tmp / name, span_of("lock"));
    ASSERT_TRUE(made) << name;
    EXPECT_FALSE(*made) << name;
  }
  EXPECT_EQ(read_text(tmp / "file"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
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
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      auto made = create_exclusive_task(lock, span_of(std::to_string(i)));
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
    std::optional<bool> removed;
    std::string error;
  };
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
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "target"}));
}

TEST(Stat, RegularFilesOnlyLinksFollowed) {
  TempFolder tmp;
  write_text(tmp / "file", "12345");
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, (tmp / "file").c_str(), times, 0);
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_directory(tmp / "folder");

  auto st = stat_task(tmp / "link");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->mtime, 1700000000123.0);
  EXPECT_FALSE(stat_task(tmp / "folder"));
  EXPECT_FALSE(stat_task(tmp / "missing"));

  timespec old[2] = {{-10, 0}, {-10, 0}};
  if (::utimensat(AT_FDCWD, (tmp / "file").c_str(), old, 0) == 0) {
    auto before_1970 = stat_task(tmp / "file");
    ASSERT_TRUE(before_1970);
    EXPECT_FALSE(before_1970->mtime);
  }
}

TEST(ListDir, FoldersFirstThenNamesIgnoringCase) {
  TempFolder tmp;
  for (const char* f : {"b.txt", "a.txt", "C.txt", ".hidden", "\xc3\x89t\xc3\xa9.txt"}) write_text(tmp / f, "");
  std::filesystem::create_directory(tmp / "A");
  std::filesystem::create_directory(tmp / "z");
  std::filesystem::create_symlink(tmp / "A", tmp / "linked");
  auto list = list_dir_task(tmp.path());
  ASSERT_TRUE(list);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.dir);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A", true},
                                                            {"z", true},
                                                            {".hidden", false},
                                                            {"a.txt", false},
                                                            {"b.txt", false},
                                                            {"C.txt", false},
                                                            {"linked", false},
                                                            {"\xc3\x89t\xc3\xa9.txt", false}}));
  EXPECT_EQ(list_dir_task(tmp / "b.txt").error(), "Not a directory (os error 20)");
  EXPECT_EQ(list_dir_task(tmp / "missing").error(), "not_found: No such file or directory (os error 2)");
}

TEST(ReadFile, ContentAndFailures) {
  TempFolder tmp;
  write_text(tmp / "file", std::string("a\0b", 3));
  EXPECT_EQ(read_file_task(tmp / "file").value(), (Bytes{'a', 0, 'b'}));
  std::filesystem::create_directory(tmp / "folder");
  EXPECT_EQ(read_file_task(tmp / "missing").error(), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(read_file_task(tmp / "folder").error(), "Is a directory (os error 21)");
  if (::geteuid() != 0) {
    write_text(tmp / "secret", "s");
    ::chmod((tmp / "secret").c_str(), 0);
    EXPECT_EQ(read_file_task(tmp / "secret").error(), "permission_denied: Permission denied (os error 13)");
  }
}

TEST(ReadFile, TooLargeForAPageIsRefusedWithoutReadingIt) {
  TempFolder tmp;
  std::string huge = tmp / "huge";
  write_text(huge, "");
  std::filesystem::resize_file(huge, max_read_bytes + 1);  // sparse: costs no disk
  EXPECT_EQ(read_file_task(huge).error(), too_large_text);
}

}  // namespace
}  // namespace kl
