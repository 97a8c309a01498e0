/*
 * Checks how the arguments of a start are sorted into invite links, app slugs and files to open.
 * One table asks is_invite_link alone; the other tests pass argument lists to parse_launch_args
 * with a base folder and compare what it returns. They work in a temporary folder because a path
 * is handed over only if it leads to an existing file.
 */
#include "links/launch_args.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace {

const std::string key22(22, 'k');
const std::string room = "7KQ3M9ZA";

// The room is eight capitals or digits without I, L, O and U, and one slash may follow it. The key
// passes at 22 and 43 characters and fails at 21 and 44; its characters are letters, digits, "-"
// and "_". The mixed row counts 6 + 16 = 22.
TEST(LaunchArgsTest, InviteLinks) {
  const std::pair<std::string, bool> cases[] = {
      {"klstudio://join/" + room + "#" + key22, true},
      {"klstudio://join/" + room + "/#" + key22, true},
      {"klstudio://join/" + room + "//#" + key22, false},
      {"klstudio://join/7KQ3M9Z#" + key22, false},
      {"klstudio://join/7KQ3M9ZAB#" + key22, false},
      {"klstudio://join/7kQ3M9ZA#" + key22, false},
      {"klstudio://join/7KQ3M9ZI#" + key22, false},
      {"klstudio://join/7KQ3M9ZL#" + key22, false},
      {"klstudio://join/7KQ3M9ZO#" + key22, false},
      {"klstudio://join/7KQ3M9ZU#" + key22, false},
      {"klstudio://join/" + room + "#" + std::string(21, 'k'), false},
      {"klstudio://join/" + room + "#" + std::string(43, 'k'), true},
      {"klstudio://join/" + room + "#" + std::string(44, 'k'), false},
      {"klstudio://join/" + room + "#" + key22 + "+", false},
      {"klstudio://join/" + room + "#" + key22 + "/", false},
      {"klstudio://join/" + room + "#" + key22 + "=", false},
      {"klstudio://join/" + room + "#" + key22 + "#", false},
      {"klstudio://join/" + room + "#aZ09-_" + std::string(16, 'x'), true},
      {"KLSTUDIO://join/" + room + "#" + key22, false},
      {"klstudio://join/" + room, false},
  };
  for (const auto& [arg, ok] : cases) EXPECT_EQ(kl::is_invite_link(arg), ok) << arg;
}

// Links and slugs keep their first appearance only, while a file named twice is opened twice.
// Folders, missing paths, paths with "..", empty arguments and other switches drop out silently,
// as do the slugs "studio" and "Halvoric".
TEST(LaunchArgsTest, LinksAndSlugsOnceFilesEveryTime) {
  kl::test::TempFolder dir;
  auto file = dir.write("a b.kld", "x").string();
  std::filesystem::create_directories(dir / "folder");
  std::string link = "klstudio://join/" + room + "/#" + key22;
  auto items = kl::parse_launch_args(
      {link, "--app=halvoric", file, "--app=studio", "--app=Halvoric", link, "--app=halvoric", file, "--app=orrisel",
       (dir / "folder").string(), (dir / "missing").string(), dir.str() + "/x/../a b.kld", "", "-v"},
      "/");
  EXPECT_EQ(items.links, std::vector<std::string>{link});
  EXPECT_EQ(items.apps, (std::vector<std::string>{"halvoric", "orrisel"}));
  EXPECT_EQ(items.files, (std::vector<std::string>{file, file}));
}

// A file URL may have no host or "localhost". Its escapes are decoded, %20 to the space in the
// name here; a broken escape or %00 refuses the argument.
TEST(LaunchArgsTest, FileUrlsAndRelativePaths) {
  kl::test::TempFolder dir;
  auto file = dir.write("a b.kld", "x").string();
  // What a host's name would lead to, taken as a relative path: it exists, and is still not
  // handed over.
  dir.write("otherhost/a b.kld", "x");
  auto encoded = dir.str() + "/a%20b.kld";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file://" + encoded, file},
      {"file://localhost" + encoded, file},
      {"file://otherhost" + encoded, std::nullopt},
      {"file://otherhost/a%20b.kld", std::nullopt},
      {"file://" + encoded + "%2", std::nullopt},
      {"file://" + encoded + "%zz", std::nullopt},
      {"file://" + dir.str() + "/a%00b", std::nullopt},
      {"FILE://" + encoded, std::nullopt},  // not a file URL, and a relative path
      {"a b.kld", file},                    // relative to the base folder
  };
  for (const auto& [arg, want] : cases) {
    auto items = kl::parse_launch_args({arg}, dir.str());
    if (want)
      EXPECT_EQ(items.files, std::vector<std::string>{*want}) << arg;
    else
      EXPECT_TRUE(items.files.empty()) << arg;
  }
  EXPECT_TRUE(kl::parse_launch_args({"a b.kld"}, "").files.empty());  // no base: stays relative
  // A base ending in a slash must give the same path, without a doubled slash.
  EXPECT_EQ(kl::parse_launch_args({"a b.kld"}, dir.str() + "/").files, std::vector<std::string>{file});
}

}  // namespace
