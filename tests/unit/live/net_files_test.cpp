// What the live server serves of a site folder: the path rules on a real temporary site (links
// in and out, hidden folders, percent-decoding), content types, and the live marker at the
// edges of its 64 KiB window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "live/net/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kl::live::net;

// Creates the missing parent folders first, because an ofstream does not make them; folders that
// already exist are no error. The stream is a temporary, so the file is flushed and closed when
// the statement ends and can be read by the next line.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A site in its own temporary folder plus a second one outside it, the target for a link that
// leaves the root. Members initialize in declaration order, so `dir` must stay above `root`, whose
// initializer reads it.
struct Site {
  kl::test::TempFolder outside;
  kl::test::TempFolder dir;
  fs::path root = dir.path() / "site";
  Site() {
    write(root / "index.html", "<html>");
    write(root / "a.txt", "a");
    write(root / "app" / "index.html", "<html>");
    write(root / ".git" / "config", "secret");
    write(root / "a" / ".env", "secret");
    write(root / "plain" / "b.txt", "b");
    write(outside.path() / "far.txt", "far");
    // Unlike write(), create_symlink makes no parent folders and throws on failure, so the links
    // come after the files that bring `root` into being.
    fs::create_symlink(outside.path() / "far.txt", root / "far-link.txt");
    fs::create_symlink(root / "a.txt", root / "near-link.txt");
    // The link's own name is not hidden, only its target is, so a check of the requested
    // components alone would let it through.
    fs::create_symlink(root / ".git", root / "git-link");
    write(root / "+A.txt", "plus");
  }
  // Answers the resolved file relative to the root, or "-" for a refusal. fs::relative follows
  // links in both paths, so near-link.txt reads as "a.txt", and a file outside the root would show
  // up as a "../" path instead of "-".
  std::string found(std::string_view path) const {
    auto f = resolve_live_file(root, path);
    if (!f) return "-";
    return fs::relative(*f, fs::canonical(root)).string();
  }
};

// Decoding comes before the path is split and judged: %2F acts as a separator and %2e%2e as a
// parent component. The hidden files asked for do exist, so their "-" is a refusal and not a
// missing file.
TEST(LiveFiles, RequestPathsResolveOnlyToRegularFilesInsideTheRoot) {
  Site site;
  struct Row {
    const char* path;
    const char* file;  // below the root, or "-" for nothing
    const char* why;
  } rows[] = {
      {"/", "index.html", "the root's index"},
      {"/app", "app/index.html", "a folder's index (the server redirects first)"},
      {"/app/", "app/index.html", ""},
      {"//a.txt", "a.txt", "leading slashes go"},
      {"/./a.txt", "a.txt", "a dot component disappears"},
      {"/plain//b.txt", "plain/b.txt", "empty components disappear"},
      {"/%61.txt", "a.txt", "percent-decoded"},
      {"/plain%2Fb.txt", "plain/b.txt", "%2F separates components"},
      {"/%2e%2e/x", "-", "a decoded parent component"},
      {"/../a.txt", "-", "a parent component"},
      {"/.git/config", "-", "a hidden folder"},
      {"/a/.env", "-", "a hidden file"},
      {"/git-link/config", "-", "a link to a hidden folder, below the root"},
      {"/%00", "-", "a NUL byte"},
      {"/a%2", "-", "a % with one character after it"},
      {"/a%", "-", "a % at the end"},
      {"/%-1", "-", "a sign that is not +"},
      {"/%zz", "-", "not hexadecimal"},
      {"/%2BA.txt", "+A.txt", "an escaped +"},
      {"/+A.txt", "+A.txt", "a plain + stays"},
      {"/%ff", "-", "decodes to bytes that are not UTF-8"},
      {"/far-link.txt", "-", "a link out of the root"},
      {"/near-link.txt", "a.txt", "a link inside the root gives its target"},
      {"/a.txt/", "-", "a file is not a folder"},
      {"/plain/", "-", "a folder without an index"},
      {"/missing.txt", "-", "nothing there"},
  };
  for (auto& r : rows) EXPECT_EQ(site.found(r.path), r.file) << r.path << ": " << r.why;
  // "%+41" decodes to the byte 0x04 followed by "1".
  write(site.root / std::string("\x04"
                                "1"),
        "odd");
  // The two characters after the % are "+4", read as a signed hexadecimal 4, which leaves "1" as
  // plain text. The literal is in two parts because a \x escape takes every hex digit that
  // follows: "\x041" would be the single byte 0x41.
  EXPECT_EQ(site.found("/%+41"), std::string("\x04"
                                             "1"));
}

// Only the name is looked at; none of these files exist. Case is ignored and the last extension
// decides, so archive.tar.gz counts as gz. A leading dot starts no extension, nor does a dot in a
// folder's name.
TEST(LiveFiles, ContentTypesByExtension) {
  struct Row {
    const char* name;
    const char* type;
  } rows[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.xml", "application/xml"},
      {"a.pdf", "application/pdf"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"archive.tar.gz", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (auto& r : rows) EXPECT_EQ(mime_for_extension(r.name), r.type) << r.name;
}

TEST(LiveFiles, TheMarkerFollowsTheFirstHeadTagWithinItsWindow) {
  const std::string marker(live_meta_marker);
  // Copies the resulting bytes into a string, so they compare with literals and print readably on
  // failure.
  auto injected = [](const std::string& page) {
    auto out = inject_live_meta(kl::live::as_bytes(page));
    return std::string(out.begin(), out.end());
  };
  const std::string page = "<!doctype html><HTML><HEAD lang=\"en\"><title>x</title></HEAD>";
  EXPECT_EQ(injected(page), "<!doctype html><HTML><HEAD lang=\"en\">" + marker + "<title>x</title></HEAD>");
  // The match is on the prefix "<head" and the marker goes after the next ">", so <header> takes
  // it and the real <head> behind it gets none.
  EXPECT_EQ(injected("<header>x</header><head>"), "<header>" + marker + "x</header><head>") << "a <header> first";
  EXPECT_EQ(injected(""), "");
  EXPECT_EQ(injected("<html><body>"), "<html><body>");

  // "<head>" whose ">" is the window's last byte is found; one byte later it is not.
  const std::string at_edge = std::string(live_meta_window - 6, ' ') + "<head>rest";
  // With W as the window, "<" is at offset W-6 and ">" at W-1. "rest" lies past the window and
  // must still come back: the window bounds the search, not the output.
  EXPECT_EQ(injected(at_edge), std::string(live_meta_window - 6, ' ') + "<head>" + marker + "rest");
  const std::string past_edge = std::string(live_meta_window - 5, ' ') + "<head>rest";
  // One more blank puts ">" at offset W, just outside, and the page comes back unchanged.
  EXPECT_EQ(injected(past_edge), past_edge);
  // "<head" that starts 3 bytes before the end of the window.
  const std::string split = std::string(live_meta_window - 3, ' ') + "<head>";
  // Only "<he" falls inside the window here, so the tag's name is itself cut.
  EXPECT_EQ(injected(split), split);
  const std::string beyond = std::string(live_meta_window, ' ') + "<head>";
  // The "<" is at offset W, the first byte that is not searched.
  EXPECT_EQ(injected(beyond), beyond);
}

}  // namespace
