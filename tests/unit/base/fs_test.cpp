#include "base/fs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/hostile_files.hpp"
#include "support/temp_folder.hpp"

// What fsync was asked to sync while a test watched, and what the watched path named then.
namespace fs_test_fsync {
struct Seen {
  ino_t synced;
  ino_t named_then;  // the watched path's file at that moment; 0: none
};
std::mutex lock;
const std::string* watched = nullptr;
std::vector<Seen> seen;
}  // namespace fs_test_fsync

// This program's own fsync comes before the C library's, for every caller in it: the
// writer's syncs are seen where they reach the system, not where the writer says it made
// them.
extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    namespace w = fs_test_fsync;
    std::lock_guard guard(w::lock);
    struct stat synced {};
    struct stat named {};
    if (w::watched && ::fstat(fd, &synced) == 0)
      w::seen.push_back({synced.st_ino, ::stat(w::watched->c_str(), &named) == 0 ? named.st_ino : 0});
  }
  return real(fd);
}

namespace kl {
namespace {

using test::mode_of;
using test::names_in;
using test::read_text;
using test::span_of;
using test::TempFolder;
using test::write_text;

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

// --- Reading ---------------------------------------------------------------------------

TEST(ReadWholeFile, WhatIsNotARegularFileOrTooLargeIsRefusedUnread) {
  TempFolder tmp;
  const std::string valid = R"({"suite":true})";
  int planted = 0;
  for (const auto& h : test::hostile_files(valid, test::deeply_nested())) {
    SCOPED_TRACE(h.name);
    auto path = tmp / ("planted-" + std::to_string(planted++));
    h.plant(path);
    auto read = read_whole_file(path, settings_file_max_bytes, "too large");
    if (h.refusal.empty()) {
      ASSERT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), h.refusal);
    }
    EXPECT_EQ(read_file_text(path).has_value(), h.refusal.empty());
  }
}

TEST(ReadWholeFile, ContentMissingAndFolders) {
  TempFolder tmp;
  write_text(tmp / "file", std::string("a\0b", 3));
  EXPECT_EQ(read_whole_file(tmp / "file", 3, "too large").value(), (Bytes{'a', 0, 'b'}));
  EXPECT_EQ(read_whole_file(tmp / "file", 2, "too large").error(), "too large");
  write_text(tmp / "empty", "");
  EXPECT_EQ(read_file_text(tmp / "empty"), "");
  std::filesystem::create_directory(tmp / "folder");
  EXPECT_EQ(read_whole_file(tmp / "missing", 10, "").error(), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(tmp / "folder", 10, "").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_whole_file(std::string("a\0b", 3), 10, "").error(), "Invalid argument (os error 22)");
}

// A file whose size says nothing (files of /proc report 0) is still read whole, and
// still stops at the limit.
TEST(ReadWholeFile, FilesWithoutASizeAreReadToTheirEndWithinTheLimit) {
  auto status = read_file_text("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_EQ(read_whole_file("/proc/self/status", 8, "too large").error(), "too large");
}

// Into memory of the size the file had when looked at: a file of another size now is
// told apart, with nothing read into place, and errors read as read_whole_file's.
TEST(ReadWholeFile, IntoMemoryOfItsSize) {
  TempFolder tmp;
  write_text(tmp / "file", std::string("a\0b", 3));
  write_text(tmp / "empty", "");
  std::filesystem::create_directory(tmp / "folder");
  struct Row {
    std::string path;
    std::size_t room;
    std::optional<bool> read;  // none: an error
    std::string error;
  };
  const Row rows[] = {
      {tmp / "file", 3, true, ""},
      {tmp / "file", 2, false, ""},  // it grew since it was looked at
      {tmp / "file", 4, false, ""},  // it shrank
      {tmp / "empty", 0, true, ""},
      {"/proc/self/status", 0, false, ""},  // reports no size, yet holds bytes
      {tmp / "missing", 3, std::nullopt, "not_found: No such file or directory (os error 2)"},
      {tmp / "folder", 3, std::nullopt, "Is a directory (os error 21)"},
      {std::string("a\0b", 3), 3, std::nullopt, "Invalid argument (os error 22)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " into " + std::to_string(r.room));
    Bytes room(r.room);
    auto read = read_whole_file_into(r.path, room);
    if (!r.read) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), r.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *r.read);
    if (*read) {
      EXPECT_EQ(room, read_whole_file(r.path, 10, "").value());
    }
  }
}

// --- Replacing -------------------------------------------------------------------------

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporary) {
  TempFolder tmp;
  std::string target = tmp / "new/deeper/plan.kl";
  ASSERT_TRUE(write_file_atomically(target, span_of("first")));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(mode_of(target), 0666 & ~current_umask());
  ASSERT_TRUE(write_file_atomically(target, span_of("second, longer")));
  EXPECT_EQ(read_text(target), "second, longer");
  ASSERT_TRUE(write_file_atomically(target, span_of("")));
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
    ASSERT_TRUE(write_file_atomically(target, span_of("new"), {}, GetParam()));
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(read_text(target), "new");
  }
}

// grants.json names the person's files: 0600 whether it is new or replaces a file that
// let others read it.
TEST_P(AtomicWriteRoute, PrivateFilesAreTheOwnersAloneNewOrReplaced) {
  TempFolder tmp;
  ASSERT_TRUE(write_file_atomically(tmp / "new.json", "{}", private_file, GetParam()));
  EXPECT_EQ(mode_of(tmp / "new.json"), 0600);
  write_text(tmp / "old.json", "{}");
  ::chmod((tmp / "old.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(tmp / "old.json", "{\"a\":1}", private_file, GetParam()));
  EXPECT_EQ(mode_of(tmp / "old.json"), 0600);
  EXPECT_EQ(read_text(tmp / "old.json"), "{\"a\":1}");
}

// A name may be 255 bytes long; the temporary file's name must not depend on it.
TEST_P(AtomicWriteRoute, TheLongestNameAFolderAllowsCanBeWrittenAndReplaced) {
  TempFolder tmp;
  std::string longest(255, 'n');
  ASSERT_EQ(::pathconf(tmp.str().c_str(), _PC_NAME_MAX), 255);
  ASSERT_TRUE(write_file_atomically(tmp / longest, span_of("first"), {}, GetParam()));
  ASSERT_TRUE(write_file_atomically(tmp / longest, span_of("second"), {}, GetParam()));
  EXPECT_EQ(read_text(tmp / longest), "second");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{longest});
}

// A power cut after the rename must find the new bytes on the disk, and the rename too:
// the file is synced before it takes the target's name, its folder after.
TEST_P(AtomicWriteRoute, TheBytesAreSyncedBeforeTheRenameAndTheFolderAfter) {
  namespace w = fs_test_fsync;
  TempFolder tmp;
  const std::string target = tmp / "plan.kl";
  write_text(target, "old");
  {
    std::lock_guard guard(w::lock);
    w::watched = &target;
    w::seen.clear();
  }
  const auto written = write_file_atomically(target, span_of("new"), {}, GetParam());
  std::vector<w::Seen> seen;
  {
    std::lock_guard guard(w::lock);
    w::watched = nullptr;
    seen.swap(w::seen);
  }
  ASSERT_TRUE(written) << written.error();
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(target.c_str(), &file), 0);
  ASSERT_EQ(::stat(tmp.str().c_str(), &folder), 0);
  auto synced = [&](ino_t which, bool named) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const w::Seen& s) { return s.synced == which && (s.named_then == file.st_ino) == named; });
  };
  EXPECT_TRUE(synced(file.st_ino, false)) << "the new bytes, before they took the name";
  EXPECT_TRUE(synced(folder.st_ino, true)) << "the folder, once the name is the new file's";
}

// The file as it was found unusable is kept before the first write over it: one copy, the
// newest, under one name; a file changed since is not the one found.
TEST(AtomicWrite, AFileFoundUnusableIsKeptAsideOnceBeforeItIsReplaced) {
  struct Case {
    const char* why;
    std::string older_copy;                                // a ".unreadable" from before; "" for none
    std::function<void(const std::string& path)> between;  // after the finding, before the write
    std::string kept;                                      // "" when nothing may be kept
  } cases[] = {
      {"found unusable, then written", "", [](const std::string&) {}, "bad"},
      {"an older copy gives way to the newer", "older", [](const std::string&) {}, "bad"},
      {"mended by the person since", "", [](const std::string& p) { write_text(p, "mended"); }, ""},
      {"replaced by another file since", "",
       [](const std::string& p) {
         write_text(p + ".new", "bad");
         std::filesystem::rename(p + ".new", p);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder tmp;
    const std::string path = tmp / "state.json", kept = path + ".unreadable";
    write_text(path, "bad");
    if (!c.older_copy.empty()) write_text(kept, c.older_copy);
    testing::internal::CaptureStderr();
    log_unusable_file(path, "a key twice");
    log_unusable_file(path, "a key twice");  // a reader that looks again
    c.between(path);
    ASSERT_TRUE(write_file_atomically(path, "{}"));
    ASSERT_TRUE(write_file_atomically(path, "{\"a\":1}"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(path), "{\"a\":1}");
    const std::string unused = "korvelin: " + path + " is not used (a key twice); its defaults stand\n";
    const std::string kept_line = "korvelin: " + path + " is kept as " + kept + " before the shell writes it anew\n";
    if (c.kept.empty()) {
      EXPECT_EQ(said, unused);
      EXPECT_EQ(std::filesystem::exists(kept), !c.older_copy.empty());
    } else {
      EXPECT_EQ(said, unused + kept_line);
      EXPECT_EQ(read_text(kept), c.kept);
    }
  }
}

TEST(AtomicWrite, ReplacesALinkItselfNotItsTarget) {
  TempFolder tmp;
  write_text(tmp / "real", "real");
  std::filesystem::create_symlink(tmp / "real", tmp / "link");
  ASSERT_TRUE(write_file_atomically(tmp / "link", span_of("new")));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "link"));
  EXPECT_EQ(read_text(tmp / "link"), "new");
  EXPECT_EQ(read_text(tmp / "real"), "real");
}

TEST_P(AtomicWriteRoute, FailuresLeaveTheTargetAndNoTemporary) {
  TempFolder tmp;
  std::filesystem::create_directory(tmp / "folder");
  write_text(tmp / "plain", "plain");
  struct Row {
    std::string target;
    std::string error;
  };
  const Row rows[] = {
      {tmp / "folder", "Is a directory (os error 21)"},
      {tmp / std::string(256, 'n'), "File name too long (os error 36)"},
      {tmp / "plain/below", "Not a directory (os error 20)"},
      {"/", "no folder"},
      {tmp / "..", "no file name"},
  };
  for (const auto& r : rows) {
    auto done = write_file_atomically(r.target, span_of("new"), {}, GetParam());
    ASSERT_FALSE(done) << r.target;
    EXPECT_EQ(done.error(), r.error) << r.target;
  }
  EXPECT_EQ(read_text(tmp / "plain"), "plain");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "folder"));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "plain"}));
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
        if (!write_file_atomically(target, span_of(c), {}, GetParam())) ++failures;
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
    auto done = write_file_atomically(target, span_of(big));
    ::_exit(done ? 0 : 1);
  }
  // Kill it once it has the file open (or let it finish if it is faster than us).
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (writing_into(child, tmp.str())) {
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

TEST(FolderBeneath, OnlyPlainPartsAndNoLinks) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "root/have");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_symlink(dir / "outside", dir / "root/link");
  Fd root(::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string relative;
    bool make;
    std::string answer;  // "ok" or the error text
  } cases[] = {
      {"", false, "ok"},
      {"have", false, "ok"},
      {"a/b/c", true, "ok"},
      {"missing", false, system_error_text(ENOENT)},
      {"link", true, system_error_text(ELOOP)},
      {"link/x", true, system_error_text(ELOOP)},
      {"..", true, system_error_text(EINVAL)},
      {"have/../..", true, system_error_text(EINVAL)},
      {"a/./b", true, system_error_text(EINVAL)},
      {"a//b", true, system_error_text(EINVAL)},
  };
  for (const auto& c : cases) {
    auto opened = open_folder_beneath(root.get(), c.relative, c.make);
    EXPECT_EQ(opened ? "ok" : opened.error(), c.answer) << c.relative;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "root/a/b/c"));
  EXPECT_TRUE(names_in(dir / "outside").empty());
}

}  // namespace
}  // namespace kl
