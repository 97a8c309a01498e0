#include "core/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_folder.hpp"

namespace {

TEST(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheRunningCopy) {
  kl::test::TempFolder dir;
  auto path = (dir / "instance").string();
  std::mutex m;
  std::condition_variable cv;
  std::vector<kl::SecondStart> received;
  std::unique_ptr<kl::SingleInstance> first;
  auto handler = [&](kl::SecondStart s) {
    std::lock_guard g(m);
    received.push_back(std::move(s));
    cv.notify_all();
  };
  ASSERT_EQ(kl::SingleInstance::start(path, {{"prog"}, "/"}, handler, first), kl::SingleInstance::Outcome::listening);

  std::unique_ptr<kl::SingleInstance> second;
  kl::SecondStart self{{"prog", "a b.kld", "caf\xC3\xA9"}, "/home/x"};
  EXPECT_EQ(kl::SingleInstance::start(path, self, handler, second), kl::SingleInstance::Outcome::handed_over);
  EXPECT_EQ(second, nullptr);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].argv, self.argv);
  EXPECT_EQ(received[0].cwd, "/home/x");
}

TEST(SingleInstanceTest, AStaleSocketIsReplaced) {
  kl::test::TempFolder dir;
  auto path = (dir / "instance").string();
  {
    std::unique_ptr<kl::SingleInstance> gone;
    ASSERT_EQ(kl::SingleInstance::start(
                  path, {}, [](kl::SecondStart) {}, gone),
              kl::SingleInstance::Outcome::listening);
  }
  std::unique_ptr<kl::SingleInstance> next;
  EXPECT_EQ(kl::SingleInstance::start(
                path, {}, [](kl::SecondStart) {}, next),
            kl::SingleInstance::Outcome::listening);
}

TEST(SingleInstanceTest, SocketFolderIsTheUsersAloneAndNeverInTheSharedTemporaryFolder) {
  kl::test::TempFolder dir;
  {
    kl::test::ScopedEnv home("HOME", (dir / "home").string());
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(kl::instance_socket_path(), (dir / "home/.cache/app.korvelin.studio/instance").string());
  }
  kl::test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  std::filesystem::create_directories(dir / "run/app.korvelin.studio");
  std::filesystem::permissions(dir / "run/app.korvelin.studio", std::filesystem::perms(0755));
  EXPECT_EQ(kl::instance_socket_path(), (dir / "run/app.korvelin.studio/instance").string());
  EXPECT_EQ(std::filesystem::status(dir / "run/app.korvelin.studio").permissions(), std::filesystem::perms(0700));
  // A link planted in place of the folder is refused rather than followed.
  kl::test::ScopedEnv other("XDG_RUNTIME_DIR", (dir / "run2").string());
  std::filesystem::create_directories(dir / "run2");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "run2/app.korvelin.studio");
  std::filesystem::create_directories(dir / "elsewhere");
  EXPECT_EQ(kl::instance_socket_path(), std::nullopt);
}

TEST(SingleInstanceTest, WireFormRejectsWrongShapes) {
  EXPECT_TRUE(kl::decode_second_start(R"({"argv":["p"],"cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"({"argv":["p",1],"cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"({"argv":"p","cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"([1])"));
  EXPECT_FALSE(kl::decode_second_start("{"));
}

}  // namespace
