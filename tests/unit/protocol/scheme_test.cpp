/*
 * Checks how requests for the app's own URL scheme are answered, without a browser. A fixture
 * writes a small site to a temporary folder, builds a Site over it with configured headers, and
 * hands built requests to serve_scheme_request. The tests compare status, body, flags and the
 * exact header list, so header order and duplicates count. Plain tests at the end cover the pieces
 * that work without a folder: header filtering, URL paths and content types.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/startlog.hpp"
#include "kl/build_config.hpp"
#include "protocol/mime.hpp"
#include "protocol/scheme.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using kl::platform::SchemeRequest;
using kl::platform::SchemeResponse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

class ServeScheme : public ::testing::Test {
 protected:
  // Each file has a purpose: index.html answers "/", MAIN.JS has an upper-case extension,
  // lang/en.json shares its name with a shell page, and .shell/other.html lies in the shell's
  // folder without being one of its pages.
  void SetUp() override {
    tmp.write("app/index.html", "<p>hub</p>");
    tmp.write("app/MAIN.JS", "js");
    tmp.write("app/lang/en.json", "{}");
    tmp.write("app/.shell/other.html", "site's own");
    // The names are given out of order and one repeats a header the response sets itself, so both
    // sorting and duplicate handling show up in the results.
    site = kl::make_site(tmp / "app", {{"X-Zeta", "z"}, {"X-Alpha", "a"}, {"Content-Type", "text/x-mine"}});
  }

  // The path is appended unchanged, so escapes, dot segments, queries and fragments reach the
  // handler as written. It must start with a slash, or it would run into the host name.
  SchemeResponse get(const std::string& path, const std::string& method = "GET") {
    SchemeRequest r;
    r.method = method;
    r.uri = "korvelin://localhost" + path;
    return kl::serve_scheme_request(site, r);
  }

  kl::test::TempFolder tmp;
  kl::Site site;
};

TEST_F(ServeScheme, SiteFileCarriesConfiguredHeadersFirstThenItsOwn) {
  auto r = get("/MAIN.JS");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(kl::to_string(r.body), "js");
  // The type comes from the file's extension, not from the configured Content-Type that stands
  // first in the header list.
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
  // Configured ones in name order; a configured name equal to one of the shell's is kept.
  EXPECT_EQ(r.headers, (Pairs{{"Content-Type", "text/x-mine"},
                              {"X-Alpha", "a"},
                              {"X-Zeta", "z"},
                              {"Content-Type", "text/javascript; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-cache"}}));
}

TEST_F(ServeScheme, HeadAndOtherMethods) {
  auto head = get("/index.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.head_only);
  EXPECT_EQ(head.content_type, "text/html; charset=utf-8");
  // Methods other than HEAD are answered like GET, body included.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto r = get("/", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(kl::to_string(r.body), "<p>hub</p>") << method;
  }
}

TEST_F(ServeScheme, NotFoundForEveryMethod) {
  // The second path would reach a real file if simply joined to the site folder, and the third
  // would if its escapes were decoded and the dots resolved. The last holds an invalid escape.
  for (const char* path : {"/missing.js", "/../app/index.html", "/a/%2e%2e/index.html", "/%zz"}) {
    for (const char* method : {"GET", "HEAD"}) {
      auto r = get(path, method);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(kl::to_string(r.body), "Not found") << path;
      // Unlike a HEAD for a file that exists, a HEAD that ends in 404 keeps its body and is not
      // marked head_only.
      EXPECT_FALSE(r.head_only);
      EXPECT_EQ(r.headers, (Pairs{{"Content-Type", "text/x-mine"},
                                  {"X-Alpha", "a"},
                                  {"X-Zeta", "z"},
                                  {"Content-Type", "text/plain; charset=utf-8"}}));
    }
  }
}

TEST_F(ServeScheme, UnreadableFileAnswers500WithOnlyConfiguredHeaders) {
  // Root reads any file it owns, but sysfs refuses to open a write-only attribute for anyone.
  const fs::path unreadable = "/sys/bus/pci/rescan";
  if (geteuid() == 0) {
    // Tries the open first: where root can read the attribute after all, or it does not exist, the
    // case cannot be set up and the test is skipped.
    int fd = ::open(unreadable.c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    if (!fs::exists(unreadable) || fd >= 0) GTEST_SKIP() << "no unreadable file";
    fs::create_symlink(unreadable, tmp / "app" / "locked.bin");
  } else {
    auto p = tmp.write("app/locked.bin", "x");
    // Without permission bits the open fails even for the file's owner, as long as that is not
    // root.
    fs::permissions(p, fs::perms::none);
  }
  auto r = get("/locked.bin");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.headers, (Pairs{{"Content-Type", "text/x-mine"}, {"X-Alpha", "a"}, {"X-Zeta", "z"}}));
}

TEST_F(ServeScheme, LargeFilesAreStreamedFromDisk) {
  auto p = tmp / "app" / "big.bin";
  fs::create_directories(p.parent_path());
  // Resizing sets the length without writing the content; one byte past the limit is the smallest
  // size that must be streamed.
  fs::resize_file(tmp.write("app/big.bin", ""), kl::stream_file_above + 1);
  auto r = get("/big.bin");
  EXPECT_EQ(r.status, 200);
  // Has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(r.file);
  EXPECT_EQ(*r.file, p.string());
  EXPECT_EQ(r.file_size, kl::stream_file_above + 1);
  EXPECT_TRUE(r.body.empty());
  auto head = get("/big.bin", "HEAD");
  EXPECT_FALSE(head.file);
  EXPECT_TRUE(head.head_only);
}

TEST_F(ServeScheme, ShellPagesComeFromTheProgramByExactPath) {
  auto i18n = get("/.shell/i18n.js", "HEAD");  // sent whole even for HEAD
  EXPECT_EQ(i18n.status, 200);
  EXPECT_FALSE(i18n.body.empty());
  EXPECT_FALSE(i18n.head_only);
  EXPECT_EQ(i18n.headers, (Pairs{{"Content-Type", "text/x-mine"},
                                 {"X-Alpha", "a"},
                                 {"X-Zeta", "z"},
                                 {"Content-Type", "text/javascript; charset=utf-8"},
                                 {"X-Content-Type-Options", "nosniff"}}));
  // Both places have a lang/en.json, and the charset tells which one answered: the shell's type
  // has none. The query and fragment are dropped before the page is matched.
  EXPECT_EQ(get("/.shell/lang/en.json?x=1#f").content_type, "application/json");
  EXPECT_EQ(get("/lang/en.json").content_type, "application/json; charset=utf-8");
  // The word lists name the build's website.
  auto words = kl::to_string(get("/.shell/lang/es-MX.json").body);
  EXPECT_EQ(words.find("{host}"), std::string::npos);
  EXPECT_NE(words.find(kl::host_of(kl::build::site_base)), std::string::npos);
  // Near misses are looked for in the site like any other path.
  EXPECT_EQ(kl::to_string(get("/.shell/other.html").body), "site's own");
  // Shell pages match by case and before unescaping: %69 is "i", yet the escaped name does not
  // find i18n.js. Both requests then fall through to the site, which has no such file.
  EXPECT_EQ(get("/.shell/CARRY.html").status, 404);
  EXPECT_EQ(get("/.shell/%6918n.js").status, 404);
}

TEST_F(ServeScheme, OnlyTheFirstRequestIsMarked) {
  // The marks outlive a single test, so any left by earlier requests in this process are cleared
  // first, and cleared again at the end for the tests that follow.
  kl::startlog_reset_for_tests();
  get("/missing");
  get("/index.html");
  int marks = 0;
  // The comparison adds 1 for a matching stage and 0 otherwise.
  for (const auto& m : kl::startlog_marks()) marks += m.stage == "first page request served";
  EXPECT_EQ(marks, 1);
  kl::startlog_reset_for_tests();
}

TEST(SiteHeaders, InvalidNamesAndValuesAreDropped) {
  // The NUL value needs its explicit length of 3; built from the literal alone it would end at "a"
  // and be valid. Tabs and non-ASCII bytes are allowed, line breaks are not.
  auto site = kl::make_site("/x", {{"Good", "v"},
                                   {"Bad Name", "v"},
                                   {"", "v"},
                                   {"X-Line", "a\r\nInjected: 1"},
                                   {"X-Nul", std::string("a\0b", 3)},
                                   {"X-Tab", "a\tb"},
                                   {"X-Utf8", "ü"}});
  EXPECT_EQ(site.headers, (Pairs{{"Good", "v"}, {"X-Tab", "a\tb"}, {"X-Utf8", "ü"}}));
}

TEST(UrlPath, KeepsEscapesAndDropsQueryAndFragment) {
  // An escaped slash stays %2F, so it cannot be taken for a separator. A URL without a path gives
  // "/", and the host plays no part.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"korvelin://localhost/a%2Fb.js?x=1", "/a%2Fb.js"},
      {"korvelin://localhost", "/"},
      {"korvelin://localhost?q", "/"},
      {"korvelin://other/.shell/carry.html?step=2#top", "/.shell/carry.html"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(kl::url_path(url), path) << url;
}

TEST(ContentTypes, ByExtensionIgnoringCase) {
  // Only the last extension counts, so a.tar.zip is a zip. The \xff row feeds the case folding a
  // byte outside ASCII, which must end in the default type.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"MAIN.JS", "text/javascript; charset=utf-8"},
      {"a.cjs", "text/javascript; charset=utf-8"},
      {"a.map", "application/json; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},
      {"a.xsd", "application/xml"},
      {"a.jpeg", "image/jpeg"},
      {"x.bcmap", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},  // a leading dot is no extension
      {"a.tar.zip", "application/zip"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(kl::site_content_type(name), type) << name;
  EXPECT_EQ(kl::shell_page_content_type("/.shell/account.html"), "text/html; charset=utf-8");
  EXPECT_EQ(kl::host_of("https://korvelin.app"), "korvelin.app");
  // User, port and path are all stripped, leaving the bare host.
  EXPECT_EQ(kl::host_of("http://user@127.0.0.1:8080/x"), "127.0.0.1");
}

}  // namespace
