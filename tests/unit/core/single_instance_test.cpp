#include "core/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace {

using std::chrono::milliseconds;
using Outcome = kl::SingleInstance::Outcome;

// The child for the stale socket: it becomes the running copy and waits to be killed.
const bool child_ran = [] {
  if (const char* path = std::getenv("KL_INSTANCE_CHILD")) {
    kl::Runtime runtime(1, 1);
    std::unique_ptr<kl::SingleInstance> listener;
    auto outcome = kl::SingleInstance::start(
        path, {}, runtime.executor(), [](kl::SecondStart) {}, listener);
    if (outcome != Outcome::listening) _exit(3);
    for (;;) pause();
  }
  return false;
}();

// A client of the socket under the test's control: a hostile or broken second start.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void stop_sending() { ::shutdown(fd_, SHUT_WR); }

  // False once the running copy has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // What the running copy answers before it closes the connection; none when it did
  // not close it by the deadline.
  std::optional<std::string> answer_until_closed(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return std::nullopt;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, std::size_t(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  kl::test::TempFolder dir;
  std::string path = (dir / "instance").string();
  kl::Runtime runtime{2, 2};
  std::mutex m;
  std::condition_variable cv;
  std::vector<kl::SecondStart> received;
  std::unique_ptr<kl::SingleInstance> first;

  void TearDown() override { first.reset(); }

  kl::SingleInstance::Handler handler() {
    return [this](kl::SecondStart s) {
      std::lock_guard g(m);
      received.push_back(std::move(s));
      cv.notify_all();
    };
  }

  void become_first(kl::SingleInstanceLimits limits = {}) {
    ASSERT_EQ(kl::SingleInstance::start(path, {{"prog"}, "/"}, runtime.executor(), handler(), first, limits),
              Outcome::listening);
  }

  Outcome second_start(const kl::SecondStart& self, kl::SingleInstanceLimits limits = {}) {
    std::unique_ptr<kl::SingleInstance> second;
    auto outcome = kl::SingleInstance::start(path, self, runtime.executor(), handler(), second, limits);
    EXPECT_EQ(second, nullptr) << "a second copy started listening";
    return outcome;
  }

  // The second starts the running copy has taken, once there are `n` of them.
  std::vector<kl::SecondStart> taken(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return received.size() >= n; });
    return received;
  }
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheRunningCopy) {
  become_first();
  kl::SecondStart self{{"prog", "a b.kld", "caf\xC3\xA9"}, "/home/x"};
  EXPECT_EQ(second_start(self), Outcome::handed_over);
  auto got = taken(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].argv, self.argv);
  EXPECT_EQ(got[0].cwd, "/home/x");
}

TEST_F(SingleInstanceTest, ASlowClientHoldsUpNoOtherClient) {
  // The slow client's deadline lies beyond the test: only serving clients side by side
  // lets the real second start through.
  become_first({.message_deadline = std::chrono::hours(1)});
  RawClient slow(path);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send(R"({"argv":["prog",)"));
  kl::SecondStart self{{"prog", "--app=halvoric"}, "/"};
  EXPECT_EQ(second_start(self), Outcome::handed_over);
  EXPECT_EQ(taken(1)[0].argv, self.argv);
}

TEST_F(SingleInstanceTest, ASlowClientIsCutOffAtTheDeadlineOfItsWholeMessage) {
  become_first({.message_deadline = milliseconds(1000)});
  // A byte every 200 ms would keep a time-out per read happy for ever.
  RawClient slow(path);
  ASSERT_TRUE(slow.connected());
  bool cut = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cut && std::chrono::steady_clock::now() < until) {
    cut = !slow.send("{");
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_TRUE(cut) << "the slow client was never cut off";
}

TEST_F(SingleInstanceTest, BrokenHandOversAreClosedWithoutHarmingTheNextClient) {
  const std::size_t max = 1 << 20;
  const std::string frame = R"({"argv":[""],"cwd":"/"})";
  // A valid hand-over of `size` bytes without its line feed.
  auto sized = [&](std::size_t size) {
    return R"({"argv":[")" + std::string(size - frame.size(), 'x') + R"("],"cwd":"/"})";
  };
  struct Case {
    const char* name;
    std::string sent;
    bool stops_sending;  // ends its side of the connection after sending
    bool taken;
  };
  const Case cases[] = {
      {"not JSON", "not json\n", false, false},
      {"JSON of the wrong shape",
       R"({"argv":"prog","cwd":"/"})"
       "\n",
       false, false},
      {"one byte over 1 MiB", sized(max + 1) + "\n", false, false},
      {"no line feed before the end", R"({"argv":["prog"],"cwd":"/"})", true, false},
      {"nothing at all, the connection kept open", "", false, false},
      {"exactly 1 MiB", sized(max) + "\n", false, true},
  };
  become_first({.message_deadline = milliseconds(500)});
  std::size_t taken_so_far = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(path);
      ASSERT_TRUE(client.connected());
      client.send(c.sent);
      if (c.stops_sending) client.stop_sending();
      EXPECT_EQ(client.answer_until_closed(), c.taken ? "ok\n" : "");
    }
    // Compared whole, never printed: a failure here would print a mebibyte.
    if (c.taken) {
      EXPECT_TRUE(taken(++taken_so_far).back().argv == std::vector{std::string(max - frame.size(), 'x')});
    }
    kl::SecondStart next{{"prog", c.name}, "/"};
    EXPECT_EQ(second_start(next), Outcome::handed_over);
    EXPECT_TRUE(taken(++taken_so_far).back().argv == next.argv);
  }
}

TEST_F(SingleInstanceTest, WhileEveryPlaceIsTakenASecondStartWaitsAndNeverBecomesASecondCopy) {
  become_first({.message_deadline = std::chrono::hours(1), .max_clients = 2});
  auto held = std::make_unique<RawClient>(path);
  RawClient other(path);
  // Served only when a place frees: until then the start waits, then gives up without
  // listening itself.
  EXPECT_EQ(second_start({{"prog", "gave up"}, "/"}, {.hand_over_deadline = milliseconds(300)}),
            Outcome::not_handed_over);
  held.reset();
  kl::SecondStart self{{"prog", "served"}, "/"};
  EXPECT_EQ(second_start(self), Outcome::handed_over);
  auto got = taken(1);
  ASSERT_EQ(got.size(), 1u);  // the start that gave up is not taken after all
  EXPECT_EQ(got[0].argv, self.argv);
}

TEST_F(SingleInstanceTest, AStaleSocketOfAKilledCopyIsReplaced) {
  pid_t copy =
      kltest::start_child({"KL_INSTANCE_CHILD=" + path, "ASAN_OPTIONS=detect_leaks=0"}, (dir / "child.txt").string());
  // Wait until the child listens, then kill it: its socket file stays behind.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!RawClient(path).connected()) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < until) << "the child never listened";
    std::this_thread::sleep_for(milliseconds(20));
  }
  ::kill(copy, SIGKILL);
  ASSERT_TRUE(kltest::wait_for_child(copy).ended);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  ASSERT_FALSE(RawClient(path).connected());

  become_first();
  kl::SecondStart self{{"prog", "after the crash"}, "/"};
  EXPECT_EQ(second_start(self), Outcome::handed_over);
  EXPECT_EQ(taken(1)[0].argv, self.argv);
}

TEST_F(SingleInstanceTest, TheSocketGoesWithTheRunningCopy) {
  become_first();
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstancePathTest, SocketFolderIsTheUsersAloneAndNeverInTheSharedTemporaryFolder) {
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

TEST(SingleInstanceWireTest, WireFormRejectsWrongShapes) {
  EXPECT_TRUE(kl::decode_second_start(R"({"argv":["p"],"cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"({"argv":["p",1],"cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"({"argv":"p","cwd":"/"})"));
  EXPECT_FALSE(kl::decode_second_start(R"([1])"));
  EXPECT_FALSE(kl::decode_second_start("{"));
}

}  // namespace
