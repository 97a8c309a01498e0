// The engine start: settings pairs, render settings, the job file, package files, and
// the start command on a slicing route of the test's own.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engines/engine_test_helpers.hpp"
#include "engines/job_files.hpp"
#include "engines/jobs.hpp"
#include "support/raw_call.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::test::pairs_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives back either the job file's text or the error's text, so one string column in the table
// below can hold both outcomes.
std::string render(const std::string& json) {
  auto s = kl::parse_render_settings(pairs_of(json));
  return s ? kl::write_job_file(*s) : s.error();
}

TEST(EngineStart, SettingsPairsInKeyOrder) {
  // The pairs come out sorted by key, whatever the order in the JSON: width is written first and
  // ends last. A string loses its quotes, while other values keep their JSON text, so 0.2 gives
  // "0.2" and the array gives "[1,2,3]".
  EXPECT_EQ(pairs_of(R"({"width":64,"a":"text","b":0.2,"c":true,"d":[1,2,3]})"),
            (kl::SettingsPairs{{"a", "text"}, {"b", "0.2"}, {"c", "true"}, {"d", "[1,2,3]"}, {"width", "64"}}));
  // Something that is not an object, or no JSON at all, counts as no settings and not as an error.
  kl::Json text = "not an object";
  EXPECT_TRUE(kl::settings_pairs(&text).empty());
  EXPECT_TRUE(kl::settings_pairs(nullptr).empty());
}

TEST(EngineStart, RenderSettingsAndTheirJobFile) {
  // The whole text is compared, so key order and spacing of the job file are pinned along with the
  // default values.
  const std::string defaults =
      R"({"format":"korvelin-engine-job-1","engine":"cycles","samples":64,"device":"cpu","denoise":true,"output":"png","width":1920,"height":1080,"frames":null,"manifest":"korvelin-render.json","out":"out"})";
  // Values are read from their pair text. "+8" gives 8, but 64.5 and -1 are no numbers here. A
  // JSON array for frames arrives as "[1,10,24]", whose first piece is "[1", and blanks after the
  // commas are not skipped, so " 10" fails too.
  struct Case {
    std::string settings, answer;
  } cases[] = {
      {"{}", defaults},
      {R"({"samples":64})", defaults},
      {R"({"samples":64.5})", "invalid: samples is not a number"},
      {R"({"samples":"+8","engine":"eevee","device":"gpu","denoise":"0","format":"exr","frames":"1,10,24"})",
       R"({"format":"korvelin-engine-job-1","engine":"eevee","samples":8,"device":"gpu","denoise":false,"output":"exr","width":1920,"height":1080,"frames":[1,10,24],"manifest":"korvelin-render.json","out":"out"})"},
      {R"({"frames":[1,10,24]})", "invalid: first frame is not a number"},
      {R"({"frames":"1, 10, 24"})", "invalid: last frame is not a number"},
      {R"({"frames":"1,10"})", "invalid: frames must be first,last,fps"},
      {R"({"frames":"10,9,24"})", "invalid: the frame range is wrong"},
      {R"({"frames":"0,100001,24"})", "invalid: the frame range is wrong"},
      {R"({"frames":"0,1,241"})", "invalid: fps must be 1 to 240"},
      {R"({"width":8192,"height":8192})",
       R"({"format":"korvelin-engine-job-1","engine":"cycles","samples":64,"device":"cpu","denoise":true,"output":"png","width":8192,"height":8192,"frames":null,"manifest":"korvelin-render.json","out":"out"})"},
      {R"({"width":8193,"height":8192})", "invalid: the picture is too big"},
      {R"({"width":0})", "invalid: width must be 1 to 16384"},
      {R"({"samples":"-1"})", "invalid: samples is not a number"},
      {R"({"denoise":"yes"})", "invalid: denoise must be true or false"},
      {R"({"resolution":"4k"})", "invalid: resolution is not a setting of this engine"},
      // Several bad ones: the first in key order decides.
      {R"({"width":"x","engine":"x","denoise":"x","device":"x"})", "invalid: denoise must be true or false"},
  };
  // The picture is limited by its area as well as by its sides: 8192 x 8192 = 67108864 pixels
  // pass, while 8193 x 8192 = 67117056 fail although both sides are below 16384.
  for (const auto& c : cases) EXPECT_EQ(render(c.settings), c.answer) << c.settings;
}

// The start command on a slicing route of the test's own: checks settings with one key,
// writes one settings file and asks the program for out/plate.gcode.
struct StartShell : kltest::ShellWorld {
  // The program path of each prepare call. While it is empty, no request has got past the checks
  // that come before prepare.
  std::vector<std::string> seen_programs;
  StartShell() {
    minimal_states(false);
    // A reference, so the places and routes set below land in the shell's own engine context and
    // not in a copy.
    auto& c = *shell.engine_context;
    // PrusaSlicer is found only once a test has put an executable bin/prusa-slicer into the
    // temporary folder.
    c.places = {{(dir / "bin").string()}, {}};
    // Looks at keys alone. The value of layer is let through unseen, which is how "clash" can
    // reach prepare.
    c.routes.check_settings = [](const kl::SettingsPairs& pairs) -> kl::Status {
      for (const auto& [k, v] : pairs)
        if (k != "layer") return kl::fail("invalid: " + k + " is not a printer setting");
      return kl::ok_status();
    };
    c.routes.prepare = [this](const kl::EngineEntry&, const kl::SettingsPairs& pairs,
                              const std::string& program) -> kl::Result<kl::SlicerJob> {
      seen_programs.push_back(program);
      // A settings file named like the "out" folder cannot be written.
      std::string name = pairs.size() == 1 && pairs[0].second == "clash" ? "out" : "printer.ini";
      // The paths are relative, so the program has to run inside the job's folder for the output
      // to be found there.
      return kl::SlicerJob{{{name, "layer = 0.2\n"}}, {"--export", "out/plate.gcode"}, "out/plate.gcode"};
    };
    table.add({kl::engine_start_command(c)});
  }
  // Built before the constructor's body runs, though it stands below it, so the body can already
  // add the command.
  kl::CommandTable table{runtime};
  // The job travels as percent-encoded JSON in the header and the plate as the body; nullopt sends
  // no header at all.
  kl::RecordedReply start(std::optional<std::string> header, kl::Payload body) {
    return kltest::raw_call(table, "kl_engine_start", "x-kl-engine", header, std::move(body));
  }
  // The root may not exist before a first job has made it, so a missing root counts as no folders.
  std::vector<std::string> job_folders() {
    auto root = *kl::data_path("engine-jobs");
    return fs::exists(root) ? kl::test::names_in(root) : std::vector<std::string>{};
  }
};

kl::Bytes plate(std::size_t n) { return kl::Bytes(n, 's'); }

TEST(EngineStart, RefusalsInOrderAndNoFolderBeforeOne) {
  StartShell w;
  // Decodes to {"engine":"prusaslicer"}.
  const std::string prusa = "%7B%22engine%22%3A%22prusaslicer%22%7D";
  // Each row passes the checks that come before the one it names. The row with the refused setting
  // also has a body that would fail, and still gets the settings error. JSON null is taken as a
  // body of no bytes and fails on size, while an object is no body at all. The last row has
  // nothing wrong but the missing program.
  struct Case {
    const char* why;
    std::optional<std::string> header;
    kl::Payload body;
    std::string error;
  } cases[] = {
      {"no header", std::nullopt, plate(84), "invalid: missing job"},
      {"not JSON", "%7B", plate(84), "invalid: missing job"},
      {"no engine", "%7B%7D", plate(84), "invalid: missing engine"},
      {"blender", "%7B%22engine%22%3A%22blender%22%7D", plate(84), "unknown_engine: no such engine"},
      {"the game engine", "%7B%22engine%22%3A%22unreal%22%7D", plate(84), "invalid: that engine does not render here"},
      {"a setting the route refuses, before the body",
       "%7B%22engine%22%3A%22prusaslicer%22%2C%22settings%22%3A%7B%22x%22%3A1%7D%7D", kl::Json(nullptr),
       "invalid: x is not a printer setting"},
      {"no body", prusa, kl::Json::object(), "invalid: expected the plate"},
      {"JSON null is no bytes", prusa, kl::Json(nullptr), "invalid: the plate is not a sensible size"},
      {"83 bytes", prusa, plate(83), "invalid: the plate is not a sensible size"},
      {"not installed", prusa, plate(84), "not_found: PrusaSlicer is not available"},
  };
  for (const auto& c : cases) {
    auto r = w.start(c.header, c.body);
    EXPECT_EQ(r.kind(), kl::RecordedReply::Kind::error) << c.why;
    EXPECT_EQ(r.text(), c.error) << c.why;
  }
  // The rows share one shell, so these two checks speak for all of them together.
  EXPECT_TRUE(w.seen_programs.empty());
  EXPECT_TRUE(w.job_folders().empty());
}

TEST(EngineStart, AStartedSlicerJobEndsDoneWithItsOutput) {
  StartShell w;
  // The script exits with 9 on wrong arguments, and it reads both inputs by relative name, so a
  // good result proves the arguments, the working folder and the written files at once.
  auto slicer = w.dir.write("bin/prusa-slicer",
                            "#!/bin/sh\n[ \"$1 $2\" = \"--export out/plate.gcode\" ] || exit 9\n"
                            "cat printer.ini plate.stl > out/plate.gcode\necho KLPROGRESS 0.5\n");
  fs::permissions(slicer, fs::perms::owner_all);
  // Decodes to an engine of prusaslicer with the settings {"layer":0.2}.
  auto r = w.start("%7B%22engine%22%3A%22prusaslicer%22%2C%22settings%22%3A%7B%22layer%22%3A0.2%7D%7D", plate(84));
  ASSERT_EQ(r.kind(), kl::RecordedReply::Kind::json) << r.text();
  // The answer is the number of the job, and the first one is 1.
  EXPECT_EQ(r.text(), "1");
  EXPECT_EQ(w.seen_programs, std::vector<std::string>{slicer.string()});
  auto job = w.shell.jobs->find_job(1);
  // Waits at most 6000 x 10 ms = 60 s, so a job that hangs fails the check below instead of
  // blocking the run.
  for (int i = 0; i < 6000 && job->status().state == kl::JobState::running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(job->status().state, kl::JobState::done);
  auto result = w.call("kl_engine_result", "main", {{"job", 1u}});
  auto bytes = result.bytes();
  // The settings text comes first and the 84 plate bytes after it, in the order of the script's
  // cat.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "layer = 0.2\n" + std::string(84, 's'));
}

TEST(EngineStart, AFolderThatCannotBeFilledIsRemovedAndNoJobRegistered) {
  StartShell w;
  // The program must exist and be executable although it does nothing, or the request would end at
  // "not_found" before any folder is filled.
  auto slicer = w.dir.write("bin/prusa-slicer", "#!/bin/sh\n");
  fs::permissions(slicer, fs::perms::owner_all);
  auto r =
      w.start("%7B%22engine%22%3A%22prusaslicer%22%2C%22settings%22%3A%7B%22layer%22%3A%22clash%22%7D%7D", plate(84));
  EXPECT_EQ(r.kind(), kl::RecordedReply::Kind::error);
  // Only the start of the text is checked: rfind from position 0 can match nowhere else.
  EXPECT_EQ(r.text().rfind("job_failed: ", 0), 0u) << r.text();
  EXPECT_TRUE(w.job_folders().empty());
  EXPECT_FALSE(w.shell.jobs->find_job(1));
}

TEST(EngineStart, PackageFilesNeedTheManifest) {
  kl::test::TempFolder dir;
  std::string a = "{}", b = "tex";
  // The span points into the string and copies nothing, so it must be given strings that outlive
  // the entries, as a and b do, and no temporaries.
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<kl::PackageEntry> no_manifest{{"textures/a.png", span(b)}};
  EXPECT_EQ(kl::write_package_files(dir.str(), no_manifest).error(), "no_manifest: the package has no manifest");
  // The manifest is looked for before anything is written, so a refused package leaves no
  // half-filled folder.
  EXPECT_TRUE(kl::test::names_in(dir.path()).empty());
  std::vector<kl::PackageEntry> package{{"korvelin-render.json", span(a)}, {"textures/a.png", span(b)}};
  ASSERT_TRUE(kl::write_package_files(dir.str(), package).ok());
  // The textures folder was not there before; writing the package made it.
  EXPECT_EQ(kl::test::read_text(dir / "textures/a.png"), "tex");
}

}  // namespace
