/*
 * Checks how a request path is turned into a file below a root folder, against a real folder tree
 * built afresh for each test. One table pairs accepted requests with the file they must give,
 * covering escapes, doubled slashes, folder indexes and links; the other lists requests that must
 * give nothing. Both work on the tree that SetUp lays out, so a new case may need a new file
 * there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/app_files.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

class ResolveAppFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "app";
    tmp.write("app/index.html", "hub");
    tmp.write("app/a/b.js", "b");
    tmp.write("app/apps/korvelin/index.html", "app");
    // Makes a folder that exists but has no index.html.
    tmp.write("app/empty/.keep", "");
    tmp.write("app/sp ace.txt", "s");
    tmp.write("app/ü.txt", "u");
    // Lies beside the root, so "/../outside.txt" names a real file and its refusal is not just a
    // missing file.
    tmp.write("outside.txt", "secret");
    tmp.write("elsewhere/page.html", "linked");
    fs::create_directory_symlink(tmp / "elsewhere", root / "linked");
    fs::create_symlink(tmp / "outside.txt", root / "out.txt");
    fs::create_symlink(root / "missing", root / "dangling");
  }
  kl::test::TempFolder tmp;
  fs::path root;
};

TEST_F(ResolveAppFile, FindsFilesAndFolderIndexes) {
  // Expected paths are relative to the root and keep a link's own name: "/linked/page.html" gives
  // linked/page.html, not elsewhere/page.html.
  const std::vector<std::pair<std::string, std::string>> found{
      {"/", "index.html"},
      {"", "index.html"},
      {"//index.html", "index.html"},
      {"/index.html", "index.html"},
      {"/a/b.js", "a/b.js"},
      {"/a%2Fb.js", "a/b.js"},
      {"/a/./b.js", "a/b.js"},
      {"/a//b.js", "a/b.js"},
      {"/apps/korvelin", "apps/korvelin/index.html"},
      {"/apps/korvelin/", "apps/korvelin/index.html"},
      {"/sp%20ace.txt", "sp ace.txt"},
      {"/%C3%BC.txt", "ü.txt"},
      // A link inside the root is followed wherever it points.
      {"/linked/page.html", "linked/page.html"},
      {"/out.txt", "out.txt"},
  };
  for (const auto& [request, expected] : found) {
    auto got = kl::resolve_app_file(root, request);
    ASSERT_TRUE(got) << request;
    EXPECT_EQ(*got, root / expected) << request;
  }
}

TEST_F(ResolveAppFile, RefusesWhatCouldLeaveTheRootOrDoesNotExist) {
  // A "." is refused only in first place here; "/a/./b.js" is accepted in the test above.
  for (const char* request : {
           "/%2e%2e/outside.txt",  // an escaped ".." is still ".."
           "/../outside.txt",
           "/a/../index.html",  // ".." anywhere, even when it would stay inside
           "/./index.html",     // "." as the first component
           "/%2e/index.html",
           "/%zz",  // a bad escape
           "/%4",
           "/a%00b",  // NUL
           "/C:/x",   // a drive-like colon
           "/a:b",
           "/a\\b.js",  // backslash
           "/a%5Cb.js",
           "/%FF.txt",  // not UTF-8
           "/missing.html",
           "/empty",  // a folder without index.html
           "/empty/",
           "/dangling",
       }) {
    EXPECT_FALSE(kl::resolve_app_file(root, request)) << request;
  }
}

}  // namespace
