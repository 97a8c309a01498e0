#include "base/content_types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "live/net/files.hpp"
#include "protocol/mime.hpp"

namespace {

// What the live pages' server answers for a name, with JSON's charset added back: that
// server has never named one, and its pages expect none.
std::string live_type_with_json_charset(const std::string& name) {
  std::string type = kl::live::net::mime_for_extension(name);
  return type == "application/json" ? "application/json; charset=utf-8" : type;
}

// The app scheme's site files and the live pages' server read the one table: both know
// every extension either of them ever knew, in any case, and answer alike. The types
// themselves are each server's own tests'.
TEST(ContentTypes, BothServersKnowTheSameExtensions) {
  const char* known[] = {"a.html",  "a.HTM", "a.js",  "a.Mjs",  "a.cjs",  "a.CSS", "a.txt",  "a.md",     "a.json",
                         "a.MAP",   "a.svg", "a.png", "a.JPG",  "a.jpeg", "a.gif", "a.webp", "a.ico",    "a.woff",
                         "a.WOFF2", "a.ttf", "a.otf", "a.wasm", "a.xml",  "a.XSD", "a.pdf",  "a.tar.zip"};
  for (std::string name : known) {
    const std::string_view type = kl::content_type_of(name);
    EXPECT_NE(type, kl::octet_stream_type) << name;
    EXPECT_EQ(kl::site_content_type(name), type) << name;
    EXPECT_EQ(live_type_with_json_charset(name), type) << name;
  }
  // Bytes on purpose, and names with no extension or one nobody knows.
  const char* bytes[] = {"a.bcmap", "a.pfb", "a.icc", "a.tar.gz", ".bashrc", "noext", "a.\xff"};
  for (std::string name : bytes) {
    EXPECT_EQ(kl::content_type_of(name), kl::octet_stream_type) << name;
    EXPECT_EQ(kl::site_content_type(name), kl::octet_stream_type) << name;
    EXPECT_EQ(kl::live::net::mime_for_extension(name), kl::octet_stream_type) << name;
  }
}

}  // namespace
