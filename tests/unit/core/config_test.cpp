/*
 * Checks how the shell finds its settings and folders: it parses the text of shell.json, reads
 * that file beside the site root, chooses the root, decides whether a copy is portable, and builds
 * data paths and start URLs. Parsing is tested on plain strings, the lookups on temporary folders
 * with environment variables set for one scope. The environment, the current folder, the portable
 * folder and the start log belong to the whole process, so a test that changes them can affect the
 * ones after it. The read-only case therefore does its mounts in a child process.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/startlog.hpp"
#include "support/temp_folder.hpp"

using kl::ShellConfig;

namespace {

// A null check means that only validity matters, as in the rows that must be refused.
struct ConfigCase {
  const char* text;
  bool valid;
  std::function<void(const ShellConfig&)> check;
};

// One bad known key refuses the whole text; there is no partial result. At the top level an
// unknown key may be repeated or hold anything, but directly inside updates even an unknown key
// may come only once, while objects nested deeper there are free again. In the array form the
// position replaces the key: a short array leaves the remaining settings at their defaults, and a
// tenth element is refused.
TEST(ShellConfigTest, ParsesObjectAndArrayFormsStrictly) {
  const ConfigCase cases[] = {
      {R"({"app":"a","name":"N","version":"1","suite":true,"store":true,"account":false})", true,
       [](auto& c) {
         EXPECT_EQ(c.app, "a");
         EXPECT_EQ(c.name, "N");
         EXPECT_TRUE(c.suite);
         EXPECT_TRUE(c.store);
         // account is an optional, so an explicit false differs from a value that was not given.
         EXPECT_EQ(c.account, false);
       }},
      {R"({"suite":true,"suite":false})", false, nullptr},  // known key twice
      {R"({"other":1,"other":2,"app":"x"})", true, [](auto& c) { EXPECT_EQ(c.app, "x"); }},
      {R"({"headers":null})", false, nullptr},
      {R"({"headers":{"X-A":"1","X-B":2}})", false, nullptr},
      {R"({"headers":{"b":"2","a":"1","b":"3"}})", true,
       [](auto& c) {
         // ASSERT leaves only this lambda, which is enough to keep begin() from being read on an
         // empty map.
         ASSERT_EQ(c.headers.size(), 2u);
         // Headers are ordered by name, so "a" comes first although the text starts with "b".
         EXPECT_EQ(c.headers.begin()->first, "a");
         // Unlike a repeated setting, a repeated header is accepted, and its last value wins.
         EXPECT_EQ(c.headers.at("b"), "3");
       }},
      {R"({"account":null})", true, [](auto& c) { EXPECT_FALSE(c.account.has_value()); }},
      {R"({"updates":null})", true, [](auto& c) { EXPECT_FALSE(c.updates.has_value()); }},
      {R"({"updates":{"auto":true}})", true, [](auto& c) { EXPECT_TRUE(c.updates.has_value()); }},
      {R"({"updates":[]})", false, nullptr},
      // Inside `updates` any key twice and any known key of another type make the file
      // invalid; in the array form `updates` is the ninth element, `headers` the fourth.
      {R"({"updates":{"auto":true,"auto":true}})", false, nullptr},
      {R"({"updates":{"other":1,"other":1}})", false, nullptr},
      {R"({"suite":true,"updates":{"auto":true},"x":{"auto":1,"auto":1}})", true, nullptr},
      {R"({"updates":{"auto":true,"x":{"a":1,"a":2}}})", true, nullptr},
      {R"(["","","",{},false,null,false,false,{"test":true,"test":true}])", false, nullptr},

      {R"(["","","",{"a":"1","a":"2"},false,null,false,false,{"test":true}])", true,
       [](auto& c) { EXPECT_EQ(c.headers.at("a"), "2"); }},
      {R"(["","","",{},false,{"x":1,"x":1},false,false,null])", false, nullptr},  // account must be a boolean
      {R"({"updates":{"auto":"yes"}})", false, nullptr},
      {R"({"updates":{"test":1}})", false, nullptr},
      {R"({"updates":{"auto":null}})", false, nullptr},
      {R"({"updates":{"endpoint":1}})", false, nullptr},
      {R"({"updates":{"pubkey":["k"]}})", false, nullptr},
      {R"({"updates":{"edition":false}})", false, nullptr},
      {R"({"updates":{"endpoint":"https://x","pubkey":"k","edition":"e","auto":false,"test":true,"other":[1]}})", true,
       [](auto& c) { EXPECT_EQ((*c.updates)["edition"], "e"); }},
      {R"({"suite":"true"})", false, nullptr},
      {R"({"suite":1})", false, nullptr},
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"nested":{"suite":1,"suite":2}})", true, nullptr},
      {R"(["a","","1"])", true,
       [](auto& c) {
         EXPECT_EQ(c.app, "a");
         EXPECT_EQ(c.name, "");
         EXPECT_EQ(c.version, "1");
         EXPECT_FALSE(c.suite);
         // An empty name is valid in the file; display_name puts the fixed name in its place.
         EXPECT_EQ(kl::display_name(c), "Korvelin Studio");
       }},
      {R"(["a","b","c",{},true,null,false,true,null])", true, [](auto& c) { EXPECT_TRUE(c.portable); }},
      {R"(["a","b","c",{},true,null,false,true,null,1])", false, nullptr},  // a tenth element
      {R"(  {"app":"x"}  )", true, nullptr},
      {R"({"app":"x"} x)", false, nullptr},
      {R"("text")", false, nullptr},
      {R"({"app":)", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = kl::parse_shell_config(c.text);
    // ASSERT ends the test at the first wrong row, and the trace above names its text.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (parsed && c.check) c.check(*parsed);
  }
}

TEST(ShellConfigTest, FlagsScriptIsExact) {
  // An account that was not given is written as true, so only an explicit false turns it off.
  EXPECT_EQ(kl::shell_flags_script(ShellConfig{}),
            "window.__klShellFlags=Object.freeze({account:true,suite:false,live:true,mobile:false,"
            "nativeFullscreen:true});window.klEdition=window.klEdition||\"desktop\";");
  ShellConfig c;
  c.account = false;
  c.suite = true;
  c.store = true;
  // The store setting shows up only in the edition's name, and that is a fallback: the script
  // keeps a klEdition the page already has.
  EXPECT_EQ(kl::shell_flags_script(c),
            "window.__klShellFlags=Object.freeze({account:false,suite:true,live:true,mobile:false,"
            "nativeFullscreen:true});window.klEdition=window.klEdition||\"apple_store\";");
}

TEST(ShellConfigTest, ReadsBesideTheSiteRootAndFallsBackToDefaults) {
  kl::test::TempFolder dir;
  dir.write("site/index.html", "<p>hub</p>");
  dir.write("shell.json", R"({"suite":true,"portable":true})");
  // The caller passes the site folder, and shell.json is looked for in its parent.
  auto cfg = kl::read_shell_config((dir / "site").string());
  EXPECT_TRUE(cfg.suite);
  EXPECT_TRUE(cfg.portable);  // the caller replaces it with the real decision
  dir.write("shell.json", R"({"suite":true,"suite":true})");
  // The repeated key discards the file, so suite is back at its default even though its first
  // value was true.
  EXPECT_FALSE(kl::read_shell_config((dir / "site").string()).suite);
  EXPECT_FALSE(kl::read_shell_config("").suite);
  EXPECT_FALSE(kl::read_shell_config((dir / "nowhere/site").string()).suite);
}

TEST(ShellConfigTest, AFileThatIsThereButUnusedLeavesItsLineAndAMissingOneNone) {
  kl::test::TempFolder dir;
  dir.write("site/index.html", "<p>hub</p>");
  const auto site = (dir / "site").string();
  const std::string unused = "shell.json beside the site root is not used (";
  // A known last stage makes silence visible: if it is still "before" after a read, that read
  // wrote no line.
  kl::startlog_mark("before");
  (void)kl::read_shell_config(site);  // none: the usual installed start
  EXPECT_EQ(kl::startlog_last_stage(), "before");
  dir.write("shell.json", R"({"suite":true})");
  EXPECT_TRUE(kl::read_shell_config(site).suite);
  EXPECT_EQ(kl::startlog_last_stage(), "before");
  dir.write("shell.json", R"({"suite": tr)");
  EXPECT_FALSE(kl::read_shell_config(site).suite);
  EXPECT_EQ(kl::startlog_last_stage(),
            unused + "not JSON within the settings bounds, a key twice or a mistyped value); its defaults stand");
  std::filesystem::remove(dir / "shell.json");
  // A folder of that name is there but cannot be read as a file, which must be reported like a bad
  // one.
  std::filesystem::create_directories(dir / "shell.json");
  EXPECT_FALSE(kl::read_shell_config(site).suite);
  // Finding the text at position 0 means that the line starts with it; the reason that follows is
  // left open here.
  EXPECT_EQ(kl::startlog_last_stage().rfind(unused, 0), 0u) << kl::startlog_last_stage();
}

TEST(SiteRootTest, ARootWithoutItsPageIsNamedByWhatSetIt) {
  kl::test::TempFolder dir;
  dir.write("site/index.html", "x");
  std::filesystem::create_directories(dir / "empty");
  {
    kl::test::ScopedEnv env("KORVELIN_DESKTOP_ROOT", (dir / "empty").string());
    // The root that is passed in decides: one with its page is no problem, even while the variable
    // names an empty folder.
    EXPECT_EQ(kl::site_root_problem((dir / "site").string()), std::nullopt);
    auto problem = kl::site_root_problem((dir / "empty").string());
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("the folder KORVELIN_DESKTOP_ROOT names has no index.html"), std::string::npos);
    EXPECT_EQ(problem->find(dir.path().string()), std::string::npos);  // no path in the log
  }
  // An empty value counts as not set, so the message differs from the one for a folder without its
  // page.
  kl::test::ScopedEnv env("KORVELIN_DESKTOP_ROOT", "");
  auto problem = kl::site_root_problem("");
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("KORVELIN_DESKTOP_ROOT (the site folder to serve) is not set"), std::string::npos);
}

TEST(SiteRootTest, PackagedRootWinsOnlyWithItsIndex) {
  kl::test::TempFolder dir;
  dir.write("env-site/index.html", "x");
  kl::test::ScopedEnv env("KORVELIN_DESKTOP_ROOT", (dir / "env-site").string());
  // No index.html in the packaged folder: the environment's folder is used.
  std::filesystem::create_directories(dir / "res/app");
  // The packaged folder exists here but has no page, so existence alone must not win.
  EXPECT_EQ(kl::find_site_root_in((dir / "res").string()), (dir / "env-site").string());
  dir.write("res/app/index.html", "x");
  EXPECT_EQ(kl::find_site_root_in((dir / "res").string()), (dir / "res/app").string());
  EXPECT_EQ(kl::find_site_root_in(std::nullopt), (dir / "env-site").string());
}

TEST(SiteRootTest, TrailingSlashesNameTheSameFolderAndItsShellJson) {
  kl::test::TempFolder dir;
  dir.write("site/app/index.html", "x");
  dir.write("site/shell.json", R"({"suite":true})");
  // Relative roots are read from the site's parent folder, as a person in it would name it.
  const auto here = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back at the end of this test.
  std::filesystem::current_path(dir / "site");
  const auto root = (dir / "site/app").string();
  // std::filesystem takes "site/app" as the parent of "site/app/", so with the slash left on,
  // shell.json would be sought inside the site folder. For "app" the parent is empty and has to
  // mean the current folder.
  struct Row {
    std::string value, expected;
    bool reads_shell_json;
  };
  const Row rows[] = {
      {root, root, true},
      {root + "/", root, true},   // shell.json is beside the folder, never inside it
      {root + "//", root, true},  // every trailing slash, not just one
      {"app", "app", true},       // a relative root's parent is the current folder
      {"app/", "app", true},
      {"./app", "./app", true},
      {"../site/app/.", "../site/app/.", true},  // the folder itself, not a folder inside it
      {"/", "/", false},                         // the file system's root: its only slash kept, no file
  };
  for (const auto& [value, expected, reads_shell_json] : rows) {
    SCOPED_TRACE(value);
    kl::test::ScopedEnv env("KORVELIN_DESKTOP_ROOT", value);
    auto site_root = kl::find_site_root_in(std::nullopt);
    EXPECT_EQ(site_root, expected);
    // suite is true only in the shell.json written above, so it shows whether that file was found.
    EXPECT_EQ(kl::read_shell_config(site_root).suite, reads_shell_json);
  }
  // The loop uses EXPECT only, so a failing row still reaches this line.
  std::filesystem::current_path(here);
}

TEST(SiteRootTest, WithoutEnvironmentThePackagedRootStays) {
  kl::test::TempFolder dir;
  unsetenv("KORVELIN_DESKTOP_ROOT");
  // With nothing else to choose, the packaged folder is returned without its page;
  // site_root_problem is what reports that.
  EXPECT_EQ(kl::find_site_root_in((dir / "res").string()), (dir / "res/app").string());
  // With neither source the root is an empty string, which read_shell_config answers with the
  // defaults.
  EXPECT_EQ(kl::find_site_root_in(std::nullopt), "");
}

// This reading is looser than parse_shell_config: a suite of 7 would make the whole file invalid
// there, but here only the portable key of an object counts.
TEST(PortableTest, OnlyABooleanTrueMakesACopyPortable) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"portable":true})", true},
      {R"({"portable":true,"suite":7,"x":[1]})", true},
      {R"({"portable":"true"})", false},
      {R"({"portable":1})", false},
      {R"({"portable":false})", false},
      {R"([true])", false},
      {"not json", false},
  };
  for (auto [text, portable] : cases) {
    SCOPED_TRACE(text);
    kl::test::TempFolder dir;
    dir.write("shell.json", text);
    auto folder = kl::portable_folder_for(dir.str());
    EXPECT_EQ(folder.has_value(), portable);
    if (folder) {
      EXPECT_EQ(*folder, (dir / "data").string());
      // The call itself makes the data folder, so asking has an effect on the disk.
      EXPECT_TRUE(std::filesystem::is_directory(*folder));
    }
  }
  kl::test::TempFolder none;
  EXPECT_FALSE(kl::portable_folder_for(none.str()));
}

// Root writes past permission bits, so for root the medium is a read-only bind mount of
// the folder, in a mount namespace the child makes for itself.
TEST(PortableTest, ReadOnlyMediumStillCountsAsPortable) {
  kl::test::TempFolder dir;
  dir.write("shell.json", R"({"portable":true})");
  std::string folder = dir.str();
  // The child reports by its returned text, so a failed setup appears in the comparison below with
  // its reason.
  auto answer = kl::test::in_child([&]() -> std::string {
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(strerror(errno));
      // The order matters. Making the mounts private first keeps the bind mount out of the
      // parent's namespace, and read-only needs a second call because Linux ignores that flag when
      // the bind mount is made.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return "mount: " + std::string(strerror(errno));
    } else if (chmod(folder.c_str(), 0555) != 0) {
      return "chmod: " + std::string(strerror(errno));
    }
    auto data = kl::portable_folder_for(folder);
    if (!data) return "installed";
    // The path is returned even if the folder could not be made: a copy on a read-only medium must
    // not turn into an installed one.
    return std::filesystem::exists(*data) ? "portable, data folder made" : "portable, no data folder";
  });
  EXPECT_EQ(answer, "portable, no data folder");
}

TEST(DataPathTest, PortableFolderOrXdgDataHome) {
  kl::test::TempFolder dir;
  // The portable folder is process-wide and goes before XDG_DATA_HOME, so one left set would hide
  // the cases below.
  kl::set_portable_folder(std::nullopt);
  {
    kl::test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(kl::data_path("grants.json"), (dir / "xdg/app.korvelin.studio/grants.json").string());
  }
  {
    // The XDG rules allow absolute paths only, so a relative value is passed over for the default
    // below HOME.
    kl::test::ScopedEnv xdg("XDG_DATA_HOME", "relative/not/allowed");
    kl::test::ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(kl::data_path("startup.log"), (dir / "home/.local/share/app.korvelin.studio/startup.log").string());
  }
  kl::set_portable_folder((dir / "data").string());
  // In portable mode the file lies directly in the folder, without the application's own
  // subfolder.
  EXPECT_EQ(kl::data_path("places.json"), (dir / "data/places.json").string());
  // Cleared again so that later tests see an installed copy.
  kl::set_portable_folder(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "xdg"));  // data_path creates nothing
}

// Dot segments are resolved but cannot climb above the site: two of them before x.html still give
// /x.html. The query stays as written, with %20 not decoded.
TEST(StartUrlTest, JoinsBelowTheSiteBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "korvelin://localhost/index.html"},
      {".shell/carry.html", "korvelin://localhost/.shell/carry.html"},
      {"apps/halvoric/index.html?file=1&x=%20", "korvelin://localhost/apps/halvoric/index.html?file=1&x=%20"},
      {"a/../b.html", "korvelin://localhost/b.html"},
      {"../../x.html", "korvelin://localhost/x.html"},
      {"", "korvelin://localhost/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(kl::start_url(in), out) << in;
}

}  // namespace
