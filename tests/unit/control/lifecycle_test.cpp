// The server's commands, its token and its address file, with real sockets in a network
// namespace of the test's own.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/connect_file.hpp"
#include "control/server.hpp"
#include "control/token.hpp"
#include "support/own_namespaces.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::Json;
using kltest::ScopedEnv;

// Holds a TCP port on 127.0.0.1 for as long as it lives.
struct TakenPort {
  // Does not throw when the port is in use but leaves `ok` false. Tests use it both ways: to
  // occupy ports before a start, and to find out whether the server has let go of one.
  explicit TakenPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~TakenPort() { ::close(fd); }
  int fd;
  bool ok;
};

// Moves the process into its own network namespace on construction; `why` stays empty if that
// worked and otherwise holds the reason.
struct OwnNetwork {
  std::string why = kl::test::enter_own_network();
};

// `net` is declared before `world`, so anything the world opens is already inside the new
// namespace. `connect_file` comes last because its value is built from `world.dir`.
class ControlLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without the namespace no test
    // goes on to bind the machine's real ports.
    ASSERT_EQ(net.why, "");
    world.minimal_states(true);
  }
  kl::RecordedReply call(const std::string& name, Json args = Json::object(), const std::string& window = "main") {
    return world.call(name, window, std::move(args));
  }
  // An error marks the test as failed and gives a null Json, so the error's text is not parsed as
  // a status.
  Json start() {
    auto r = call("kl_control_start");
    EXPECT_EQ(r.kind(), kl::RecordedReply::Kind::json) << r.text();
    return r.kind() == kl::RecordedReply::Kind::json ? r.json() : Json();
  }
  // The fixture creates neither `connect` nor `new`, so a start has to make the folders as well as
  // the file.
  std::filesystem::path file() const { return world.dir / "connect" / "new" / "connect.json"; }

  OwnNetwork net;
  kltest::ShellWorld world;
  ScopedEnv connect_file{"KORVELIN_CONNECT_FILE", (world.dir / "connect" / "new" / "connect.json").string()};
};

// A file replaced by renaming another over it has a different inode number, even when its content
// is the same. Comparing the numbers therefore shows a rewrite that comparing the text would miss.
// A file that is not there gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ControlLifecycle, TwoStartsGiveOneServerAndOneFileWrite) {
  Json first = start();
  ino_t written = inode_of(file());
  Json second = start();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["port"], 47615);
  EXPECT_EQ(first["url"], "http://127.0.0.1:47615/mcp");
  // Without this check, a file that was never written would give 0 both times and the comparison
  // below would pass.
  EXPECT_NE(written, 0u);
  EXPECT_EQ(inode_of(file()), written) << "a second start rewrote the address file";
  EXPECT_EQ(call("kl_control_server").json(), first);
}

TEST_F(ControlLifecycle, StopAndStartKeepTheToken) {
  Json first = start();
  EXPECT_EQ(call("kl_control_stop").text(), "null");
  EXPECT_EQ(call("kl_control_server").text(), R"({"running":false})");
  // Stopping takes the address file away but keeps the token in memory, so programs that already
  // hold it can connect again after the next start.
  EXPECT_FALSE(std::filesystem::exists(file()));
  Json again = start();
  EXPECT_EQ(again["token"], first["token"]);
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ControlLifecycle, NewTokenWhileStoppedWritesNoFileAndIsUsedByTheNextStart) {
  auto token = call("kl_control_new_token").json().get<std::string>();
  EXPECT_THAT(token, testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  // While nothing is listening there is no address to publish; the token waits in memory for the
  // next start.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(start()["token"], token);
}

TEST_F(ControlLifecycle, NewTokenWhileRunningRewritesTheFile) {
  Json first = start();
  auto token = call("kl_control_new_token").json().get<std::string>();
  EXPECT_NE(token, first["token"]);
  EXPECT_EQ(call("kl_control_server").json()["token"], token);
  // The running server and the file must change together, or a program that reads the file would
  // come with the old token.
  EXPECT_EQ(Json::parse(kl::test::read_text(file()))["token"], token);
}

TEST_F(ControlLifecycle, TakesTheFirstFreePortOfTwenty) {
  // TakenPort closes its descriptor in the destructor, so a copy would close it twice; the vector
  // holds pointers and does not copy or move the objects themselves.
  std::vector<std::unique_ptr<TakenPort>> taken;
  // Ports 47615 to 47633 are nineteen, which leaves 47634, the twentieth and last one that is
  // tried.
  for (int port = 47615; port <= 47633; ++port) {
    taken.push_back(std::make_unique<TakenPort>(port));
    ASSERT_TRUE(taken.back()->ok) << port;
  }
  EXPECT_EQ(start()["port"], 47634);
  EXPECT_EQ(call("kl_control_stop").text(), "null");
  // Binding the port right after the stop has answered shows that the socket was closed by then.
  // It also takes the last of the twenty ports, so the next start finds none.
  TakenPort last(47634);
  ASSERT_TRUE(last.ok) << "the stop left the listening socket open";
  auto r = call("kl_control_start");
  EXPECT_EQ(r.kind(), kl::RecordedReply::Kind::error);
  EXPECT_EQ(r.text(), "no free port near 47615");
  EXPECT_EQ(call("kl_control_server").text(), R"({"running":false})");
}

TEST_F(ControlLifecycle, NoPortMakesNoToken) {
  std::vector<std::unique_ptr<TakenPort>> taken;
  for (int port = 47615; port <= 47634; ++port) taken.push_back(std::make_unique<TakenPort>(port));
  EXPECT_EQ(call("kl_control_start").text(), "no free port near 47615");
  // The token is shared with the threads that run the commands, so it is read under its lock. It
  // being empty shows that the start looks for a port before it makes a token.
  std::lock_guard guard(world.shell.control->token_lock);
  EXPECT_FALSE(world.shell.control->token.has_value());
}

TEST_F(ControlLifecycle, TheAddressFileIsOnePrivateLineInKeyOrder) {
  Json status = start();
  auto text = kl::test::read_text(file());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // `ordered_json` keeps the keys in the order of the text. The default type sorts them, so it
  // would report this order whatever the file held.
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "startedAt", "token", "url"}));
  EXPECT_EQ(ordered["pid"], ::getpid());
  EXPECT_EQ(ordered["token"], status["token"]);
  EXPECT_EQ(ordered["url"], "http://127.0.0.1:47615/mcp");
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(ordered["startedAt"].get<std::int64_t>(), now_ms);
  // The lower bound is ten minutes before now in milliseconds. A time written in seconds would be
  // about a thousand times too small and fail here.
  EXPECT_GT(ordered["startedAt"].get<std::int64_t>(), now_ms - 600'000);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is alone in its folder, so the start left no temporary file behind.
  EXPECT_EQ(kl::test::names_in(file().parent_path()), std::vector<std::string>{"connect.json"});
}

TEST_F(ControlLifecycle, AnAddressFileOthersCouldReadIsTheOwnersAloneOnceItHoldsTheToken) {
  for (mode_t before : {0644u, 0666u, 0600u}) {
    SCOPED_TRACE(before);
    std::filesystem::create_directories(file().parent_path());
    kl::test::write_text(file(), "{}");
    // The mode is set explicitly because the umask decides what a newly written file gets. Of the
    // three, 0644 lets others read, 0666 lets them write too, and 0600 is already the wanted
    // result.
    std::filesystem::permissions(file(), std::filesystem::perms(before));
    Json status = start();
    EXPECT_EQ(Json::parse(kl::test::read_text(file()))["token"], status["token"]);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new token, too, goes only into a file of the owner's.
    std::filesystem::permissions(file(), std::filesystem::perms(before));
    auto renewed = call("kl_control_new_token");
    ASSERT_EQ(renewed.kind(), kl::RecordedReply::Kind::json) << renewed.text();
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The stop is needed for the next round: while the server runs, another start changes nothing
    // and would leave the loosened file as it is.
    EXPECT_EQ(call("kl_control_stop").text(), "null");
  }
}

TEST_F(ControlLifecycle, APlantedTemporaryLinkIsNotFollowed) {
  std::filesystem::create_directories(file().parent_path());
  auto victim = world.dir / "victim";
  kl::test::write_text(victim, "keep");
  // The link sits at the name used for the temporary file. A write that followed it would put the
  // token into `victim`, and the rename after it would leave a link at the final name.
  std::filesystem::create_symlink(victim, file().parent_path() / "connect.json.tmp");
  Json status = start();
  EXPECT_EQ(kl::test::read_text(victim), "keep");
  EXPECT_EQ(Json::parse(kl::test::read_text(file()))["token"], status["token"]);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file())));
}

// A stop removes the address file only if this process has a server running; otherwise the file
// may belong to another one.
TEST_F(ControlLifecycle, AStopWhileStoppedLeavesTheFileAlone) {
  std::filesystem::create_directories(file().parent_path());
  kl::test::write_text(file(), "someone's");
  EXPECT_EQ(call("kl_control_stop").text(), "null");
  EXPECT_EQ(kl::test::read_text(file()), "someone's");
}

TEST_F(ControlLifecycle, WithoutAnyPathVariableNothingIsWritten) {
  {
    // These objects are here to put the old values back at the end of the block. An empty value is
    // still a set variable, so each one is also unset.
    ScopedEnv a{"KORVELIN_CONNECT_FILE", ""}, b{"HOME", ""}, c{"XDG_DATA_HOME", ""};
    ::unsetenv("KORVELIN_CONNECT_FILE");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(kl::connect_file_path(), std::nullopt);
    // Having nowhere to write the file does not keep the server from starting and stopping.
    start();
    EXPECT_EQ(call("kl_control_stop").text(), "null");
  }
  EXPECT_FALSE(std::filesystem::exists(world.dir / "connect"));
  EXPECT_FALSE(std::filesystem::exists(world.dir / "home/data/Korvelin Studio"));
}

TEST_F(ControlLifecycle, TheDefaultFileIsInTheDataFolder) {
  ::unsetenv("KORVELIN_CONNECT_FILE");
  EXPECT_EQ(kl::connect_file_path(), (world.dir / "home/data/Korvelin Studio/connect.json").string());
  {
    // The XDG rules say that a relative path is to be ignored, so the folder falls back to
    // .local/share under HOME.
    ScopedEnv data{"XDG_DATA_HOME", "relative/is/ignored"};
    EXPECT_EQ(kl::connect_file_path(), (world.dir / "home/.local/share/Korvelin Studio/connect.json").string());
  }
  // XDG_DATA_HOME has its old value again after the block, so the file is expected under
  // home/data.
  start();
  EXPECT_TRUE(std::filesystem::exists(world.dir / "home/data/Korvelin Studio/connect.json"));
}

TEST_F(ControlLifecycle, DroppingSessions) {
  // With no server there are no sessions, and the answer is a plain "false", the same as for an
  // unknown id.
  EXPECT_EQ(call("kl_control_drop_session", {{"id", "abc"}}).text(), "false");
  start();
  // The session is put straight into the server's table, so no client has to connect. The id must
  // match in full: "abcd" leaves "abc" in place, and a second drop of "abc" finds nothing.
  world.shell.control->server->with_sessions([](kl::SessionTable& t) { t["abc"] = kl::SteadyClock::now(); });
  EXPECT_EQ(call("kl_control_drop_session", {{"id", "abcd"}}).text(), "false");
  EXPECT_EQ(call("kl_control_drop_session", {{"id", "abc"}}).text(), "true");
  EXPECT_EQ(call("kl_control_drop_session", {{"id", "abc"}}).text(), "false");
  auto missing = call("kl_control_drop_session");
  EXPECT_EQ(missing.kind(), kl::RecordedReply::Kind::error);
  EXPECT_NE(missing.text().find("id"), std::string::npos) << missing.text();
}

TEST_F(ControlLifecycle, OnlyTheHubInTheSuite) {
  struct Case {
    const char* command;
    const char* why;
  } cases[] = {{"kl_control_start", "start"},
               {"kl_control_stop", "stop"},
               {"kl_control_server", "server"},
               {"kl_control_new_token", "token"}};
  for (const auto& c : cases) {
    auto r = call(c.command, Json::object(), "app-korvelin-1");
    EXPECT_EQ(r.text(), "not_allowed: only the hub") << c.why;
  }
  // The arguments here and in the reply below are filled in, so the refusal comes from the
  // window's name and not from a missing field.
  EXPECT_EQ(call("kl_control_drop_session", {{"id", "x"}}, "popup-1").text(), "not_allowed: only the hub");
  EXPECT_EQ(call("kl_control_server").text(), R"({"running":false})") << "a refused start started nothing";
  EXPECT_EQ(call("kl_control_reply", {{"id", 1u}, {"answer", nullptr}}, "app-korvelin-1").text(),
            "not_allowed: only the hub");
}

TEST(ControlGate, TheSuiteFlagComesFirst) {
  EXPECT_EQ(kl::require_hub(false, "main").error(), "off: not the suite");
  // This window would be refused on its own account too; the "off" message shows that the suite
  // flag is looked at before the window.
  EXPECT_EQ(kl::require_hub(false, "app-korvelin-1").error(), "off: not the suite");
  EXPECT_EQ(kl::require_hub(true, "app-korvelin-1").error(), "not_allowed: only the hub");
  EXPECT_TRUE(kl::require_hub(true, "main").ok());
}

TEST(ControlToken, TokensAndSessionIdsHaveTheirForms) {
  auto a = kl::new_control_token(), b = kl::new_control_token();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_NE(*a, *b);
  auto id = kl::new_session_id();
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST(ControlToken, ComparesWholeTokensOnly) {
  EXPECT_TRUE(kl::same_token("abc", "abc"));
  EXPECT_FALSE(kl::same_token("abd", "abc"));
  EXPECT_FALSE(kl::same_token("ab", "abc"));
  // Two empty strings are equal as text but do not count as a match, so an empty token opens
  // nothing.
  EXPECT_FALSE(kl::same_token("", ""));
}

// A filter that makes getrandom fail with EIO, as a broken random source would.
bool break_randomness() {
  // The filter loads the number of the system call. If it is getrandom, the jump falls through to
  // the line that returns EIO; any other number skips one line and is allowed.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // seccomp_data.nr
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{std::uint16_t(std::size(code)), code};
  // An unprivileged process may install a filter only after it has set no_new_privs, so the order
  // of the two calls matters.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

TEST(ControlRandomness, AFailingSourceStartsNothingAndChangesNothing) {
  // Neither the filter nor the namespace can be undone in a process that has entered them, so all
  // of this runs in a child and comes back as one string.
  auto seen = kl::test::in_child([]() -> std::string {
    std::string why = kl::test::enter_own_network();
    if (!why.empty()) return why;
    if (!break_randomness()) return "no filter";
    // Built after the filter is in place, so no random bytes can have been fetched and kept before
    // the source fails.
    kltest::ShellWorld world;
    world.minimal_states(true);
    std::string out = world.call("kl_control_start", "main").text() + "|";
    out += world.call("kl_control_new_token", "main").text() + "|";
    out += world.call("kl_control_server", "main").text() + "|";
    // The first port can be bound again, so the failed start did not keep a listening socket.
    TakenPort first(47615);
    out += first.ok ? "free" : "held";
    return out;
  });
  EXPECT_EQ(seen, R"(os randomness|os randomness|{"running":false}|free)");
}

}  // namespace
