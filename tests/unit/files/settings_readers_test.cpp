// Every reader of a settings or state file, each given the same hostile files in place
// of its own: a value nested 100,000 deep, a file past the size limit, a FIFO, a link
// to /dev/zero and a sparse file of 1.5 GB. Each must count the file as invalid (and so
// start with its defaults) instead of crashing, hanging or growing without bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "carry/state.hpp"
#include "core/config.hpp"
#include "files/grants.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_folder.hpp"
#include "windows/places.hpp"
#include "windows/window_state.hpp"

namespace kl {
namespace {

struct Reader {
  const char* name;
  const char* file;  // below the test's folder
  std::string accepted;
  std::string deep;
  // Whether the reader took the planted settings, given the test's folder.
  std::function<bool(const std::filesystem::path&)> took;
};

std::string with_deep(const std::string& before, const std::string& after) {
  return before + test::deeply_nested() + after;
}

TEST(SettingsReaders, HostileFilesCountAsInvalid) {
  const Reader readers[] = {
      {"shell.json beside the site root", "shell.json", R"({"suite":true})",
       with_deep(R"({"suite":true,"updates":{"pubkey":)", "}}"),
       [](const auto& dir) { return read_shell_config(dir / "app").suite; }},
      {"shell.json beside the program", "shell.json", R"({"portable":true})",
       with_deep(R"({"portable":true,"other":)", "}"),
       [](const auto& dir) { return portable_folder_for(dir.string()).has_value(); }},
      {"places.json", "places.json", R"({"halvoric":{"x":1,"y":2,"w":3,"h":4,"maximized":false}})",
       with_deep(R"({"halvoric":{"x":1,"y":2,"w":3,"h":4,"maximized":false,"other":)", "}}"),
       [](const auto& dir) { return read_places(dir / "places.json").contains("halvoric"); }},
      {"grants.json", "grants.json", R"({"files":["/a"],"dirs":[],"docs":[]})",
       with_deep(R"({"files":["/a"],"dirs":[],"docs":[],"other":)", "}"),
       [](const auto& dir) { return !Grants::load(dir / "grants.json")->snapshot().files.empty(); }},
      {"carried.json", "carried.json", R"({"korvelin":{"done":true,"tries":1,"result":null}})",
       with_deep(R"({"korvelin":{"done":true,"tries":1,"result":)", "}}"),
       [](const auto& dir) { return read_carried((dir / "carried.json").string()).contains("korvelin"); }},
      {".window-state.json", ".window-state.json", R"({"main":{"x":5}})", with_deep(R"({"main":{"x":5},"other":)", "}"),
       [](const auto& dir) {
         std::optional<std::string> path = dir / ".window-state.json";
         bool exists = saved_state_exists(path);
         auto state = read_saved_state(path, "main");
         EXPECT_EQ(exists, state.has_value());
         return exists && state->position.x == 5;
       }},
  };
  for (const auto& reader : readers) {
    for (const auto& hostile : test::hostile_files(reader.accepted, reader.deep)) {
      SCOPED_TRACE(std::string(reader.name) + ", " + hostile.name);
      test::TempFolder dir;
      hostile.plant(dir / reader.file);
      EXPECT_EQ(reader.took(dir.path()), hostile.settings_taken);
    }
  }
}

}  // namespace
}  // namespace kl
