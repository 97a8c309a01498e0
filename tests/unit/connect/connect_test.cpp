// "Connect your AI" through the real dispatcher and runtime, with a temporary HOME and
// PATH, and a fake `claude` script standing in for the tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/runtime.hpp"
#include "connect/commands.hpp"
#include "connect/places.hpp"
#include "platform/commands.hpp"
#include "support/temp_folder.hpp"
#include "windows/suite.hpp"

namespace kl {
namespace {

using test::read_text;
using test::TempFolder;

// The variables the commands read, replaced for the test and put back after it.
class TestEnvironment {
 public:
  // A variable that is unset gets no entry in `saved_`, while one set to the empty string does, so
  // the destructor can unset the first and set the second back to empty.
  TestEnvironment() {
    for (const char* name : names)
      if (const char* v = getenv(name)) saved_[name] = v;
  }
  ~TestEnvironment() {
    for (const char* name : names) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        unsetenv(name);
      else
        setenv(name, it->second.c_str(), 1);
    }
  }
  // Only the given variables are set.
  void only(const std::map<std::string, std::string>& values) {
    // Clearing the whole list first keeps the settings of the machine that runs the tests out of
    // them: with `only({{"HOME", h}})` an inherited XDG_CONFIG_HOME would otherwise still decide a
    // path.
    for (const char* name : names) unsetenv(name);
    for (const auto& [k, v] : values) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Saving, clearing and restoring all walk this list. A variable that a test passes to `only` has
  // to be in it, or its value would outlive the test.
  static constexpr const char* names[] = {"HOME", "USERPROFILE", "APPDATA", "XDG_CONFIG_HOME", "PATH"};
  std::map<std::string, std::string> saved_;
};

// This process's resident bytes, its peak from here on measured by `peak_memory`.
std::int64_t status_bytes(std::string_view field) {
  // For a line such as `VmRSS:    2048 kB`, stoll skips the blanks after the field name and stops
  // at the unit, and the factor 1024 turns 2048 into 2097152 bytes. The field is passed with its
  // colon, so that it matches the whole name.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stoll(line.substr(field.size())) * 1024;
  // A made-up 0 would go unnoticed into the memory comparison; the exception fails the test
  // instead.
  throw std::runtime_error("no " + std::string(field) + " in /proc/self/status");
}
// Gives the resident size just after the reset, which is the baseline a test subtracts from a
// later `peak_memory()`.
std::int64_t peak_memory_from_now() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;  // the peak starts again at the present size
  // The flush above has already handed the text to the kernel, so a refused write shows in the
  // stream's state here. Without it the text could wait in the buffer until the destructor, where
  // the failure would be lost.
  if (!reset) throw std::runtime_error("the peak of /proc/self/status could not be reset");
  return status_bytes("VmRSS:");
}
// The high-water mark keeps counting memory that was freed again before this call, which a reading
// of the present size would miss.
std::int64_t peak_memory() { return status_bytes("VmHWM:"); }

// Each test gets its own folder, runtime, suite and command table, and reaches the commands by
// name through `call`, as a window would. The members are built in the order they are declared,
// and that order matters: `suite` needs `tmp`, `context` needs `suite` and `runtime`, and the
// table is filled from `context`.
class ConnectTest : public ::testing::Test {
 protected:
  // The `true` is what makes this the suite; with `false`, as at the end of
  // EveryCommandRefusedOutsideTheHub, the commands answer "off: not the suite".
  ConnectTest() : runtime(2, 4), suite(tmp.str(), true, std::nullopt), context{suite, runtime}, table(runtime) {
    table.add(connect_commands(context));
    home = (tmp / "home").string();
    bin = (tmp / "bin").string();
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    // PATH holds nothing but `bin`, so a real `claude` on the machine is not found. It also means
    // that the fake scripts must call other programs by full path, such as /bin/sleep or
    // /usr/bin/seq.
    env.only({{"HOME", home}, {"PATH", bin}});
  }

  // The answer may come from another thread after `dispatch` has returned, hence the wait of up to
  // 60 seconds. The window defaults to "main", the hub; any test of the refusal passes another
  // name.
  RecordedReply call(std::string name, Json args, std::string window = "main") {
    auto [answer, reply] = recorded_answer();
    EXPECT_TRUE(table.dispatch({std::move(name), std::move(window), std::move(args), {}, answer}));
    EXPECT_TRUE(reply.wait_for(60000));
    return reply;
  }
  // A success becomes text such as "answered null". A test that expected an error then fails with
  // the real answer in its message, and a table can hold successes and errors in one column.
  static std::string error_of(const RecordedReply& r) {
    return r.kind() == RecordedReply::Kind::error ? r.text() : "answered " + r.text();
  }
  // Writes an executable shell script into the one folder on PATH. A second call with the same
  // name replaces the script, which RunAnswers uses to give `claude` a new behaviour for each row.
  void program(const std::string& name, const std::string& script) {
    auto p = tmp.write("bin/" + name, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // Declared first, so destroyed last: the real HOME and PATH come back only after the runtime and
  // the temporary folder are gone.
  TestEnvironment env;
  TempFolder tmp;
  Runtime runtime;
  Suite suite;
  ConnectCommands context;
  CommandTable table;
  std::string home, bin;
};

// The two folders that have no variable of their own are derived from HOME by joining text.
TEST(ConnectEnvTest, OnlyHomeSet) {
  TestEnvironment env;
  env.only({{"HOME", "/home/ann"}});
  ConnectEnv e = connect_env();
  EXPECT_EQ(e.home, "/home/ann");
  EXPECT_EQ(e.appdata, "/home/ann\\AppData\\Roaming");  // backslashes, whatever the platform
  EXPECT_EQ(e.xdg_config, "/home/ann/.config");
  EXPECT_EQ(e.platform, "linux");
}

// The byte 0xff occurs nowhere in UTF-8. USERPROFILE is therefore passed over and HOME gives the
// home folder, while the valid XDG_CONFIG_HOME beside it is still used.
TEST(ConnectEnvTest, VariableThatIsNotUtf8CountsAsUnset) {
  TestEnvironment env;
  env.only({{"HOME", "/home/ann"}, {"USERPROFILE", "/home/\xff"}, {"XDG_CONFIG_HOME", "/cfg"}});
  EXPECT_EQ(connect_env().home, "/home/ann");
  EXPECT_EQ(connect_env().xdg_config, "/cfg");
}

TEST(ConnectPlacesTest, AllowedPathsInTheLinuxColumn) {
  ConnectEnv env{"/home/ann", "/home/ann\\AppData\\Roaming", "/home/ann/.config", "linux"};
  const std::string claude = "/home/ann/.config/Claude/claude_desktop_config.json";
  // Each path is asked both questions, and a row with two `false` values is refused as a file and
  // as a folder. Paths are matched as text: a doubled separator, a `..` or a trailing `/` is
  // refused even where the system would resolve it to an allowed place. A backup suffix may have 0
  // to 14 digits.
  struct Case {
    std::string path;
    bool file, folder;
    const char* why;
  } cases[] = {
      {claude, true, false, "the settings file"},
      {claude + ".korvelin-tmp", true, false, "its temporary copy"},
      {claude + ".korvelin-backup-", true, false, "a backup without digits"},
      {claude + ".korvelin-backup-1", true, false, "one digit"},
      {claude + ".korvelin-backup-12345678901234", true, false, "14 digits"},
      {claude + ".korvelin-backup-123456789012345", false, false, "15 digits"},
      {claude + ".korvelin-backup-12a4", false, false, "a letter among the digits"},
      {"/home/ann/.config/claude/claude_desktop_config.json", false, false, "another case"},
      {"/home/ann/.config/Code/User/mcp.json", true, false, "VS Code under xdgConfig"},
      {"/home/ann/Library/Application Support/Claude/claude_desktop_config.json", false, false, "the macOS column"},
      {"/home/ann/.cursor", false, true, "a folder, not a file"},
      {"/home/ann/.cursor/", false, false, "a trailing /"},
      {"/home/ann/.cursor/mcp.json", true, false, "Cursor's file"},
      {"/home/ann//.cursor/mcp.json", false, false, "a doubled separator"},
      {"/home/ann/.gemini/../.cursor/mcp.json", false, false, "a .."},
      {"/home/ann/.gemini/config", false, true, "Antigravity's folder"},
      {"/home/ann/.codex/config.toml", true, false, "Codex"},
      {"/home/ann/.config/Claude", false, true, "Claude's folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_settings_file(c.path, env), c.file) << c.why;
    EXPECT_EQ(is_settings_folder(c.path, env), c.folder) << c.why;
  }
}

// An empty home is no error: the joins still run, so "" followed by "/.config" and "/Claude" gives
// the folder /.config/Claude.
TEST(ConnectPlacesTest, NoHomeGivesPathsAtTheRoot) {
  TestEnvironment env;
  env.only({});
  ConnectEnv e = connect_env();
  EXPECT_EQ(e.home, "");
  EXPECT_TRUE(is_settings_folder("/.cursor", e));
  EXPECT_TRUE(is_settings_folder("/.config/Claude", e));
  EXPECT_TRUE(is_settings_file("/.gemini/settings.json", e));
}

TEST_F(ConnectTest, EnvAnswersTheTestsFolders) {
  auto r = call("kl_connect_env", Json::object());
  // The expected value goes through the same `dump`, so key order, spacing and the escaping of the
  // backslashes cannot make the texts differ.
  EXPECT_EQ(r.text(), Json({{"appdata", home + "\\AppData\\Roaming"},
                            {"home", home},
                            {"platform", "linux"},
                            {"xdgConfig", home + "/.config"}})
                          .dump());
}

TEST_F(ConnectTest, ReadUpToTheLimit) {
  std::string file = home + "/.cursor/mcp.json";
  // The limit is inclusive: 2097152 bytes are read and returned whole, and one byte more is
  // refused.
  tmp.write("home/.cursor/mcp.json", std::string(2 * 1024 * 1024, 'a'));
  EXPECT_EQ(call("kl_connect_read", {{"path", file}}).json().get<std::string>().size(), 2u * 1024 * 1024);
  tmp.write("home/.cursor/mcp.json", std::string(2 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(error_of(call("kl_connect_read", {{"path", file}})), "too_large: the settings file is over 2 MB");
  tmp.write("home/.cursor/mcp.json", "{\"a\":\"\xff\"}");
  EXPECT_EQ(error_of(call("kl_connect_read", {{"path", file}})), "stream did not contain valid UTF-8");
  std::filesystem::remove(file);
  EXPECT_EQ(error_of(call("kl_connect_read", {{"path", file}})), "No such file or directory (os error 2)");
  // The folder exists, but it is on the list of folders and not of files, so the answer comes from
  // the path check and not from an attempt to read it.
  EXPECT_EQ(error_of(call("kl_connect_read", {{"path", home + "/.cursor"}})),
            "not_allowed: that file is not one of the AI apps' settings");
}

TEST_F(ConnectTest, WriteKeepsModesAndFollowsNoLink) {
  namespace fs = std::filesystem;
  const std::string file = home + "/.gemini/settings.json";
  fs::create_directories(home + "/.gemini");
  auto own = tmp.write("mine/settings.json", "old");
  const mode_t umask_was = ::umask(0);  // a new file's bits must not come from the umask
  // The rows run in order in one folder and leave behind what they made. The third row removes the
  // file the second one wrote, and the links, the FIFO and the folder of the later rows are still
  // there for the checks after the loop.
  struct Case {
    const char* why;
    std::string path;
    std::function<void(const std::string&)> before;
    std::string answer;
    mode_t mode;  // of the path afterwards (0: not a regular file)
  } cases[] = {
      {"an existing 0600 file keeps 0600", file,
       [&](const std::string& p) { tmp.write("home/.gemini/settings.json", "a"), fs::permissions(p, fs::perms(0600)); },
       "answered null", 0600},
      {"an existing 0640 file keeps 0640", file,
       [&](const std::string& p) { tmp.write("home/.gemini/settings.json", "a"), fs::permissions(p, fs::perms(0640)); },
       "answered null", 0640},
      {"a new file is the person's alone", file, [](const std::string& p) { fs::remove(p); }, "answered null", 0600},
      {"a link is refused, not followed", file,
       [&](const std::string& p) { fs::remove(p), fs::create_symlink(own, p); },
       "Too many levels of symbolic links (os error 40)", 0},
      {"a planted temporary link too", file + ".korvelin-tmp",
       [&](const std::string& p) { fs::create_symlink(own, p); }, "Too many levels of symbolic links (os error 40)", 0},
      {"a FIFO is refused at once", file + ".korvelin-backup-1",
       [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not_a_file: that is not a regular file", 0},
      {"a folder", file + ".korvelin-backup-2", [](const std::string& p) { fs::create_directory(p); },
       "Is a directory (os error 21)", 0},
      {"no folder: the page makes it first", home + "/.codex/config.toml", [](const std::string&) {},
       "No such file or directory (os error 2)", 0},
  };
  for (const auto& c : cases) {
    c.before(c.path);
    // Dispatched by hand because `call` would wait 60 seconds. Opening a FIFO for writing blocks
    // until a reader comes, so a write that waited there would miss this one-second bound.
    auto [answer, reply] = recorded_answer();
    Json args{{"path", c.path}, {"text", "{\"new\":1}"}};
    ASSERT_TRUE(table.dispatch({"kl_connect_write", "main", std::move(args), {}, answer}));
    ASSERT_TRUE(reply.wait_for(1000)) << c.why;
    EXPECT_EQ(error_of(reply), c.answer) << c.why;
    if (!c.mode) continue;
    // `symlink_status` looks at the name itself, so a link to a regular file would not pass for
    // one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.path))) << c.why;
    EXPECT_EQ(test::mode_of(c.path), c.mode) << c.why;
    EXPECT_EQ(read_text(c.path), "{\"new\":1}") << c.why;
  }
  ::umask(umask_was);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_text(own), "old");
  // The four names are the link settings.json, the link at .korvelin-tmp, the FIFO at
  // .korvelin-backup-1 and the folder at .korvelin-backup-2.
  EXPECT_EQ(test::names_in(home + "/.gemini").size(), 4u);  // no temporary file left beside them

  // The link has to go first, since a write to it is refused whatever the size of the text.
  fs::remove(file);
  EXPECT_EQ(call("kl_connect_write", {{"path", file}, {"text", std::string(2 * 1024 * 1024, 'a')}}).text(), "null");
  EXPECT_EQ(error_of(call("kl_connect_write", {{"path", file}, {"text", std::string(2 * 1024 * 1024 + 1, 'a')}})),
            "too_large");
  // The write that was one byte too long was refused before it touched the file: the 2097152 bytes
  // of the write before it are still there.
  EXPECT_EQ(read_text(file).size(), 2u * 1024 * 1024);
}

TEST_F(ConnectTest, RenameChecksFromBeforeTo) {
  std::string file = home + "/.codex/config.toml";
  EXPECT_EQ(error_of(call("kl_connect_rename", {{"from", "/etc/a"}, {"to", "/etc/b"}})),
            "not_allowed: that file is not one of the AI apps' settings");
  // Being inside a settings folder is not enough: the path must be one of the listed folders
  // itself.
  EXPECT_EQ(error_of(call("kl_connect_mkdirp", {{"path", home + "/.codex/x"}})),
            "not_allowed: not an AI app's settings folder");
  // From here the steps follow the order a settings change needs: make the folder, write the
  // temporary copy, rename it to the final name. The refused rename in between must leave the copy
  // in place, as the next rename uses it.
  EXPECT_EQ(call("kl_connect_mkdirp", {{"path", home + "/.codex"}}).text(), "null");
  EXPECT_EQ(call("kl_connect_exists", {{"path", file}}).text(), "false");
  EXPECT_EQ(call("kl_connect_write", {{"path", file + ".korvelin-tmp"}, {"text", "x = 1"}}).text(), "null");
  EXPECT_EQ(error_of(call("kl_connect_rename", {{"from", file + ".korvelin-tmp"}, {"to", home + "/elsewhere"}})),
            "not_allowed: that file is not one of the AI apps' settings");
  EXPECT_EQ(call("kl_connect_rename", {{"from", file + ".korvelin-tmp"}, {"to", file}}).text(), "null");
  EXPECT_EQ(read_text(file), "x = 1");
  EXPECT_EQ(call("kl_connect_exists", {{"path", file}}).text(), "true");
  EXPECT_EQ(call("kl_connect_exists", {{"path", home + "/.codex"}}).text(), "true");
  // The home folder does exist, yet the answer is an error and not "true": only listed files and
  // folders may be asked about.
  EXPECT_EQ(error_of(call("kl_connect_exists", {{"path", home}})), "not_allowed: not a place Connect your AI looks");
}

// A plain rename does not follow a link at the target but replaces it. Without a check of its own,
// the command would swap the person's link for a regular file and leave the file it pointed to out
// of date.
TEST_F(ConnectTest, RenameLeavesALinkAtTheFinalNameAsTheWriteDoes) {
  namespace fs = std::filesystem;
  const std::string file = home + "/.codex/config.toml";
  fs::create_directories(home + "/.codex");
  auto own = tmp.write("dotfiles/config.toml", "old");
  fs::create_symlink(own, file);
  EXPECT_EQ(call("kl_connect_write", {{"path", file + ".korvelin-tmp"}, {"text", "x = 1"}}).text(), "null");
  const std::string refused = "Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(error_of(call("kl_connect_write", {{"path", file}, {"text", "x = 1"}})), refused);
  EXPECT_EQ(error_of(call("kl_connect_rename", {{"from", file + ".korvelin-tmp"}, {"to", file}})), refused);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), own);
  EXPECT_EQ(read_text(own), "old");
  // The refused rename must not use up its source; the same temporary copy serves both renames
  // further down.
  EXPECT_EQ(read_text(file + ".korvelin-tmp"), "x = 1");
  // A link that leads nowhere is the person's too.
  fs::remove(file);
  // A check that follows links would find nothing at this name and let the rename go ahead, so the
  // command has to look at the link itself.
  fs::create_symlink(tmp / "gone", file);
  EXPECT_EQ(error_of(call("kl_connect_rename", {{"from", file + ".korvelin-tmp"}, {"to", file}})), refused);
  EXPECT_TRUE(fs::is_symlink(file));
  // A plain file there is replaced as ever.
  fs::remove(file);
  tmp.write("home/.codex/config.toml", "old");
  EXPECT_EQ(call("kl_connect_rename", {{"from", file + ".korvelin-tmp"}, {"to", file}}).text(), "null");
  EXPECT_EQ(read_text(file), "x = 1");
}

TEST_F(ConnectTest, WhichTable) {
  program("claude", "exit 0");
  // `node` can be found on PATH and is still refused below, which shows that the name is checked
  // against the allowed programs and not just looked up.
  program("node", "exit 0");
  std::filesystem::create_directories(tmp / "bin2/codex");
  std::filesystem::create_directories(tmp / "bin2/claude");
  // The folders in bin2 come first on PATH and normally carry execute bits, so a lookup that
  // tested only for execute permission would stop at them. PATH is among the names `env` restores.
  setenv("PATH", (tmp.str() + "/bin2:" + bin).c_str(), 1);
  struct Case {
    const char* cmd;
    std::string answer;
  } cases[] = {
      {"claude", Json(bin + "/claude").dump()},  // past the folder named claude earlier on PATH
      {"codex", "null"},                         // a folder named like the program is no program
      {"code", "null"},
      {"claude-code", "error not_allowed: not a program Connect your AI looks for"},
      {"Claude", "error not_allowed: not a program Connect your AI looks for"},
      {"node", "error not_allowed: not a program Connect your AI looks for"},
  };
  for (const auto& c : cases) {
    auto r = call("kl_connect_which", {{"cmd", c.cmd}});
    // The "error " prefix keeps a refusal apart from an answer: an allowed program that is not
    // found gives "null", a name that is not allowed gives an error.
    EXPECT_EQ(r.kind() == RecordedReply::Kind::error ? "error " + r.text() : r.text(), c.answer) << c.cmd;
  }
}

TEST_F(ConnectTest, RunAnswers) {
  // A failing tool is still an answer, with its exit code in `code`; death by a signal gives 1.
  // `out` is standard output followed by standard error, whichever was written first, and the
  // joined text is cut at 4000 characters, so "err" is lost after a million x. A byte that is not
  // UTF-8 becomes U+FFFD.
  struct Case {
    const char* script;
    Json expected;
  } cases[] = {
      {"echo \"$@\"; exit 3", {{"code", 3}, {"out", "mcp list\n"}}},
      {"echo err >&2; echo out; exit 0", {{"code", 0}, {"out", "out\nerr\n"}}},
      {"kill -9 $$", {{"code", 1}, {"out", ""}}},
      {"printf 'é%.0s' $(/usr/bin/seq 5000)",
       {{"code", 0},
        {"out",
         [] {
           // The cut counts characters, not bytes: the script prints 5000 é, which are 10000
           // bytes, and the 4000 kept are 8000 bytes. A cut at byte 4000 would leave only 2000 of
           // them.
           std::string s;
           for (int i = 0; i < 4000; ++i) s += "é";
           return s;
         }()}}},
      {"printf '\\377'", {{"code", 0}, {"out", "\xef\xbf\xbd"}}},
      // Far more than a pipe holds: what is not kept is still read, or the tool would stall.
      {"/usr/bin/head -c 1000000 /dev/zero | /usr/bin/tr '\\0' x; echo err >&2; exit 5",
       {{"code", 5}, {"out", std::string(4000, 'x')}}},
      {"/usr/bin/head -c 10000000 /dev/zero | /usr/bin/tr '\\0' x; exit 7",
       {{"code", 7}, {"out", std::string(4000, 'x')}}},
  };
  for (const auto& c : cases) {
    program("claude", c.script);
    // Reset for every row, so that one run's peak does not count against the next. The bound of 8
    // MiB below lies above the cost of an ordinary run and under the 10 MB that the last script
    // prints.
    const std::int64_t before = peak_memory_from_now();
    auto r = call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", "list"}}});
    ASSERT_EQ(r.kind(), RecordedReply::Kind::json) << c.script << ": " << r.text();
    EXPECT_EQ(r.text(), c.expected.dump()) << c.script;
    // Only the first bytes of each stream are kept while reading: 10 MB of output must not
    // grow the shell by its size (a run takes about 2 MiB at the most, the first one).
    EXPECT_LT(peak_memory() - before, std::int64_t(8) << 20) << c.script;
  }
}

TEST_F(ConnectTest, RunRefusals) {
  // No script has been written yet, so this allowed command line gets as far as the lookup and
  // fails there.
  EXPECT_EQ(error_of(call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", "list"}}})),
            "not_found: Claude Code is not on this computer's PATH");
  // With the program in place, the refusals that follow can come only from the check of the
  // command line: one argument too many, no arguments, another program, an argument that is not a
  // string.
  program("claude", "exit 0");
  const std::string refused = "not_allowed: that command line is not one Connect your AI runs";
  EXPECT_EQ(error_of(call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", "list", "x"}}})), refused);
  EXPECT_EQ(error_of(call("kl_connect_run", {{"cmd", "claude"}})), refused);
  EXPECT_EQ(error_of(call("kl_connect_run", {{"cmd", "sh"}, {"args", {"mcp", "list"}}})), refused);
  EXPECT_EQ(error_of(call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", 1}}})), refused);
  EXPECT_EQ(
      call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", "remove", "korvelin", "--scope", "user"}}}).text(),
      R"({"code":0,"out":""})");
}

TEST_F(ConnectTest, RunPastTheBoundIsKilledWithItsGroup) {
  // The table was filled in the constructor, so this works only as long as the commands read
  // `run_bound` from `context` when they run and not when they are registered.
  context.run_bound = std::chrono::milliseconds(300);
  // The child keeps the pipes open: only killing the group ends the reads.
  program("claude", "echo started; /bin/sleep 600 & wait");
  // The sleep of 600 seconds is far longer than the 60 that `call` waits, so a run that waited for
  // the child would fail here. The output from before the kill is kept, and the code is 1 as for
  // any death by signal.
  auto r = call("kl_connect_run", {{"cmd", "claude"}, {"args", {"mcp", "list"}}});
  EXPECT_EQ(r.text(), R"({"code":1,"out":"started\n"})");
}

TEST_F(ConnectTest, EveryCommandRefusedOutsideTheHub) {
  program("claude", "exit 0");
  const char* names[] = {"kl_connect_env",    "kl_connect_exists", "kl_connect_read",  "kl_connect_write",
                         "kl_connect_rename", "kl_connect_mkdirp", "kl_connect_which", "kl_connect_run"};
  // One object with the arguments of all the commands, so that a missing field cannot be the
  // reason for a refusal.
  Json args = {{"path", home + "/.cursor/mcp.json"}, {"text", "x"},     {"from", home + "/.cursor/mcp.json"},
               {"to", home + "/.cursor/mcp.json"},   {"cmd", "claude"}, {"args", {"mcp", "list"}}};
  for (const char* name : names) {
    EXPECT_EQ(error_of(call(name, args, "app-3")), "not_allowed: only the hub") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/.cursor/mcp.json"));
  // The same folder and runtime, but not the suite: now even the window "main" is turned away,
  // with a different message.
  Suite off(tmp.str(), false, std::nullopt);
  ConnectCommands off_context{off, runtime};
  CommandTable off_table(runtime);
  off_table.add(connect_commands(off_context));
  auto [answer, reply] = recorded_answer();
  EXPECT_TRUE(off_table.dispatch({"kl_connect_env", "main", Json::object(), {}, answer}));
  ASSERT_TRUE(reply.wait_for(60000));
  EXPECT_EQ(reply.text(), "off: not the suite");
}

}  // namespace
}  // namespace kl
