// Every reader of a settings or state file, each given the same hostile files in place
// of its own: a value nested 100,000 deep, a file past the size limit, a FIFO, a link
// to /dev/zero, a sparse file of 1.5 GB, 100,000 keys, a key given twice one level down
// and a value of the wrong type. Each must count the file as invalid (and so start with
// its defaults) instead of crashing, hanging or growing without bound, and say so once
// where the shell may later write the file again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "carry/state.hpp"
#include "core/config.hpp"
#include "files/grants.hpp"
#include "print/print_job.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_folder.hpp"
#include "updates/state.hpp"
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
  // Whether an unusable file is logged: the files the shell writes again later.
  bool logs = false;
  // The accepted settings with 100,000 keys the reader takes; a key given twice in an
  // object one level down; a value of another type than the reader's. Empty: not a
  // shape this file has.
  std::string many_keys = {};
  std::string repeated = {};
  std::string mistyped = {};
};

std::string with_deep(const std::string& before, const std::string& after) {
  return before + test::deeply_nested() + after;
}

// `"k0":…,"k1":…,…` for 100,000 keys, each holding `value`.
std::string keys(const std::string& value) {
  std::string out;
  for (int i = 0; i < 100000; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return out;
}

const std::string place = R"({"x":1,"y":2,"w":3,"h":4,"maximized":false})";
const std::string record = R"({"done":true,"tries":1,"result":null})";

std::filesystem::path updates_json(const std::filesystem::path& dir) { return dir / "updates.json"; }

std::vector<test::HostileFile> shapes(const Reader& reader) {
  auto text = [](std::string t) {
    return [t](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << t; };
  };
  auto rows = test::hostile_files(reader.accepted, reader.deep);
  if (!reader.many_keys.empty()) rows.push_back({"100,000 keys", text(reader.many_keys), true, ""});
  if (!reader.repeated.empty()) rows.push_back({"a key twice at depth 2", text(reader.repeated), false, ""});
  if (!reader.mistyped.empty()) rows.push_back({"a value of the wrong type", text(reader.mistyped), false, ""});
  return rows;
}

TEST(SettingsReaders, HostileFilesCountAsInvalid) {
  const Reader readers[] = {
      {"shell.json beside the site root", "shell.json", R"({"suite":true})",
       with_deep(R"({"suite":true,"updates":{"pubkey":)", "}}"),
       [](const auto& dir) { return read_shell_config(dir / "app").suite; }, false,
       R"({"suite":true,"updates":{)" + keys("0") + "}}", R"({"suite":true,"updates":{"auto":true,"auto":true}})",
       R"({"suite":true,"updates":{"auto":"yes"}})"},
      {"shell.json in the array form", "shell.json", R"(["","","",{},true])",
       with_deep(R"(["","","",{},true,null,false,false,{"x":)", "}]"),
       [](const auto& dir) { return read_shell_config(dir / "app").suite; }, false,
       R"(["","","",{},true,null,false,false,{)" + keys("0") + "}]",
       R"(["","","",{},true,null,false,false,{"test":true,"test":false}])",
       R"(["","","",{},true,null,false,false,{"endpoint":1}])"},
      {"shell.json beside the program", "shell.json", R"({"portable":true})",
       with_deep(R"({"portable":true,"other":)", "}"),
       [](const auto& dir) { return portable_folder_for(dir.string()).has_value(); }, false,
       // Every key but `portable` is ignored here, a key twice inside one included.
       R"({"portable":true,"other":{)" + keys("0") + "}}", "", R"({"portable":"yes"})"},
      {"places.json", "places.json", R"({"halvoric":)" + place + "}",
       with_deep(R"({"halvoric":{"x":1,"y":2,"w":3,"h":4,"maximized":false,"other":)", "}}"),
       [](const auto& dir) { return read_places(dir / "places.json").contains("halvoric"); }, true,
       R"({"halvoric":)" + place + "," + keys(place) + "}",
       R"({"halvoric":{"x":1,"x":1,"y":2,"w":3,"h":4,"maximized":false}})",
       R"({"halvoric":{"x":1,"y":2,"w":3,"h":4,"maximized":"no"}})"},
      {"grants.json", "grants.json", R"({"files":["/a"],"dirs":[],"docs":[]})",
       with_deep(R"({"files":["/a"],"dirs":[],"docs":[],"other":)", "}"),
       [](const auto& dir) { return !Grants::load(dir / "grants.json")->snapshot().files.empty(); }, true,
       R"({"files":["/a"],"dirs":[],"docs":[],"other":{)" + keys("0") + "}}",
       R"({"files":["/a"],"dirs":[],"docs":[],"other":{"a":1,"a":1}})", R"({"files":"/a","dirs":[],"docs":[]})"},
      {"carried.json", "carried.json", R"({"korvelin":)" + record + "}",
       with_deep(R"({"korvelin":{"done":true,"tries":1,"result":)", "}}"),
       [](const auto& dir) { return read_carried((dir / "carried.json").string()).contains("korvelin"); }, true,
       R"({"korvelin":)" + record + "," + keys(record) + "}",
       R"({"korvelin":{"done":true,"done":true,"tries":1,"result":null}})",
       R"({"korvelin":{"done":true,"tries":"1","result":null}})"},
      {"updates.json", "updates.json", R"({"auto":false,"last":null})",
       with_deep(R"({"auto":false,"last":null,"other":)", "}"),
       [](const auto& dir) {
         auto updates = make_updates({}, {}, updates_json(dir).string(), "1.0.0");
         return updates->prefs().auto_check == false;
       },
       true, R"({"auto":false,"last":null,"other":{)" + keys("0") + "}}", R"({"auto":false,"last":{"at":1,"at":2}})",
       R"({"auto":"no","last":null})"},
      {"a print job", "job.json", R"({"printer":"P"})", with_deep(R"({"printer":"P","other":)", "}"),
       [](const auto& dir) {
         // The job travels as a header's text; the planted file stands in for it.
         auto text = read_file_text(dir / "job.json");
         return text && parse_print_job(*text).has_value();
       },
       false, R"({"printer":"P","other":{)" + keys("0") + "}}", R"({"printer":"P","other":{"a":1,"a":1}})",
       R"({"printer":1})"},
      {".window-state.json", ".window-state.json", R"({"main":{"x":5}})", with_deep(R"({"main":{"x":5},"other":)", "}"),
       [](const auto& dir) {
         std::optional<std::string> path = dir / ".window-state.json";
         bool exists = saved_state_exists(path);
         auto state = read_saved_state(path, "main");
         EXPECT_EQ(exists, state.has_value());
         return exists && state->position.x == 5;
       },
       true},
  };
  for (const auto& reader : readers) {
    for (const auto& hostile : shapes(reader)) {
      SCOPED_TRACE(std::string(reader.name) + ", " + hostile.name);
      test::TempFolder dir;
      hostile.plant(dir / reader.file);
      testing::internal::CaptureStderr();
      EXPECT_EQ(reader.took(dir.path()), hostile.settings_taken);
      const std::string said = testing::internal::GetCapturedStderr();
      // Once, naming the file, when the shell goes on without it.
      const std::string line = "korvelin: " + (dir / reader.file).string() + " is not used (";
      std::size_t lines = 0;
      for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++lines;
      EXPECT_EQ(lines, reader.logs && !hostile.settings_taken ? 1u : 0u) << said;
    }
  }
}

}  // namespace
}  // namespace kl
