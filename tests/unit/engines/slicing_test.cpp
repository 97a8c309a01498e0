// Printer slicing: the settings a page sends, the slicers' files and command lines, the
// Bambu Lab presets on a tree of the test's own, and whole jobs through the start command
// with fake slicers and, where it is installed, Debian's PrusaSlicer.
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engines/engine_test_helpers.hpp"
#include "engines/slicing.hpp"
#include "support/raw_call.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::test::executable;
using kl::test::pairs_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The PrusaSlicer ini of these settings, or the refusal.
std::string ini_of(const kl::SettingsPairs& pairs) {
  // Refused settings come back as the refusal text. Accepted ones yield the slicer's first file,
  // which for PrusaSlicer is its only one.
  auto s = kl::parse_printer_settings(pairs);
  if (!s) return s.error();
  return kl::prepare_slicer_job("prusaslicer", *s)->files.at(0).second;
}

std::string line_of(const std::string& ini, const std::string& key) {
  // The added newline lets the first line match like the others, and makes the position found
  // equal to the key's place in ini itself. In "a = 1\nb = 2\n" the search for b gives 6, which is
  // where b stands. It also keeps layer_height from matching inside first_layer_height.
  auto at = ("\n" + ini).find("\n" + key + " = ");
  if (at == std::string::npos) return "(none)";
  return ini.substr(at, ini.find('\n', at) - at);
}

TEST(PrinterSettings, EachRefusalAndWhatPasses) {
  // The longest G-code text that is accepted, and one byte more.
  const std::string gcode_8000(8000, 'G'), gcode_8001(8001, 'G');
  // The rows with an empty key come first and expect a refusal. Among them, nan and the infinities
  // pass as numbers and are stopped by the bounds, and walls 0.4 is refused as it stands, before
  // rounding. The row with several bad values expects the complaint about bed although walls is
  // written first, so it depends on the order in which pairs_of hands the pairs over.
  struct Case {
    const char* why;
    kl::SettingsPairs pairs;
    std::string key, line;  // the ini line of `key`, or the refusal when `key` is empty
  } cases[] = {
      {"unknown key", {{"Layer", "0.2"}}, "", "invalid: unknown setting Layer"},
      {"not a number", {{"layer", "thin"}}, "", "invalid: layer is not a number"},
      {"a blank after the number", {{"layer", "0.2 "}}, "", "invalid: layer is not a number"},
      {"a point alone", {{"layer", "."}}, "", "invalid: layer is not a number"},
      {"an exponent without digits", {{"layer", "2e"}}, "", "invalid: layer is not a number"},
      {"nan reads as a number", {{"layer", "nan"}}, "", "invalid: layer must be 0.05 to 0.8"},
      {"inf reads as a number", {{"layer", "INF"}}, "", "invalid: layer must be 0.05 to 0.8"},
      {"infinity reads as a number", {{"layer", "-Infinity"}}, "", "invalid: layer must be 0.05 to 0.8"},
      {"far too large", {{"layer", "1e999"}}, "", "invalid: layer must be 0.05 to 0.8"},
      {"an unsigned bound", {{"nozzle_temp", "301"}}, "", "invalid: nozzle_temp must be 150 to 300"},
      {"walls 0.4: bounds before rounding", {{"walls", "0.4"}}, "", "invalid: walls must be 1 to 8"},
      {"yes is not yes or no", {{"supports", "yes"}}, "", "invalid: supports is not yes or no"},
      {"8001 bytes of G-code", {{"start", gcode_8001}}, "", "invalid: start must be plain G-code text"},
      {"a tab", {{"end", "G28\tX"}}, "", "invalid: end must be plain G-code text"},
      {"a carriage return", {{"end", "G28\r\n"}}, "", "invalid: end must be plain G-code text"},
      {"bed of two", {{"bed", "200,200"}}, "", "invalid: bed must be x,y,z"},
      {"bed too small", {{"bed", "[49,200,200]"}}, "", "invalid: bed must be 50 to 2000"},
      {"material in capitals", {{"material", "PLA"}}, "", "invalid: unknown material"},
      {"another printer", {{"target", "bambu-x1"}}, "", "invalid: unknown printer"},
      {"several bad: the first pair decides", pairs_of(R"({"walls":0,"bed":"1","layer":9})"), "",
       "invalid: bed must be x,y,z"},

      {"walls 2.5 rounds away from zero", {{"walls", "2.5"}}, "perimeters", "perimeters = 3"},
      {"an exponent", {{"layer", "2.5E-1"}}, "layer_height", "layer_height = 0.25"},
      {"either side of the point",
       {{"layer", ".5"}, {"nozzle", "1."}},
       "first_layer_height",
       "first_layer_height = 0.5"},
      {"a thin layer under a wide nozzle",
       {{"layer", "0.1"}, {"nozzle", "0.6"}},
       "first_layer_height",
       "first_layer_height = 0.3"},
      {"bed as a JSON array", pairs_of(R"({"bed":[200,210.5,180]})"), "bed_shape",
       "bed_shape = 0x0,200x0,200x210.5,0x210.5"},
      {"bed as text with blanks", {{"bed", " 300 , 250,100 "}}, "bed_shape", "bed_shape = 0x0,300x0,300x250,0x250"},
      {"true and 1", {{"supports", "true"}, {"skirt", "0"}}, "skirts", "skirts = 0"},
      {"8000 bytes of G-code", {{"start", gcode_8000}}, "start_gcode", "start_gcode = " + gcode_8000},
      {"a percentage", pairs_of(R"({"infill":40})"), "fill_density", "fill_density = 40%"},
  };
  for (const auto& c : cases) {
    std::string ini = ini_of(c.pairs);
    // With no key the whole result is compared, so a refusal must match to the letter; otherwise a
    // single ini line is picked out.
    EXPECT_EQ(c.key.empty() ? ini : line_of(ini, c.key), c.line) << c.why;
  }
}

TEST(PrinterSettings, DefaultFilesByteForByte) {
  // No pairs at all is valid input: each setting then takes its default.
  auto s = kl::parse_printer_settings({});
  ASSERT_TRUE(s.ok());
  auto prusa = kl::prepare_slicer_job("prusaslicer", *s).value();
  // Compares the whole file, so a changed default, a moved line or an added one fails here. A
  // deliberate change of a default has to be made in this text too.
  EXPECT_EQ(prusa.files, (std::vector<std::pair<std::string, std::string>>{
                             {"kl-print.ini",
                              "bed_shape = 0x0,220x0,220x220,0x220\nmax_print_height = 250\nlayer_height = 0.2\n"
                              "first_layer_height = 0.3\nnozzle_diameter = 0.4\nfilament_diameter = 1.75\n"
                              "temperature = 205\nfirst_layer_temperature = 205\nbed_temperature = 60\n"
                              "first_layer_bed_temperature = 60\nperimeters = 2\ntop_solid_layers = 4\n"
                              "bottom_solid_layers = 3\nfill_density = 15%\nsupport_material = 0\nskirts = 1\n"
                              "max_fan_speed = 100\nmin_fan_speed = 100\nretract_length = 0.8\n"
                              "perimeter_speed = 50\ninfill_speed = 50\nuse_relative_e_distances = 1\n"
                              "layer_gcode = G92 E0\nstart_gcode = \nend_gcode = \n"}}));
  EXPECT_EQ(prusa.args, (std::vector<std::string>{"--export-gcode", "--dont-arrange", "--load", "kl-print.ini",
                                                  "--output", "out/plate.gcode", "plate.stl"}));
  // The same path as after --output above: PrusaSlicer is told the exact file to write.
  EXPECT_EQ(prusa.output, "out/plate.gcode");

  auto orca = kl::prepare_slicer_job("orcaslicer", *s).value();
  // The order is machine, process, filament, and other tests pick the files by that index. The
  // names tie them together: the machine names kl-process and kl-filament as its defaults, and
  // both of those list kl-machine as a compatible printer.
  EXPECT_EQ(
      orca.files,
      (std::vector<std::pair<std::string, std::string>>{
          {"kl-machine.json",
           R"({"type":"machine","from":"system","name":"kl-machine","printer_settings_id":"kl-machine","gcode_flavor":"marlin","nozzle_diameter":["0.4"],"printable_area":["0x0","220x0","220x220","0x220"],"printable_height":"250","layer_change_gcode":"G92 E0","use_relative_e_distances":"1","machine_start_gcode":"","machine_end_gcode":"","retraction_length":["0.8"],"extruder_colour":["#808080"],"default_print_profile":"kl-process","default_filament_profile":["kl-filament"]})"},
          {"kl-process.json",
           R"({"type":"process","from":"system","name":"kl-process","print_settings_id":"kl-process","layer_height":"0.2","initial_layer_print_height":"0.3","wall_loops":"2","top_shell_layers":"4","bottom_shell_layers":"3","sparse_infill_density":"15%","enable_support":"0","skirt_loops":"1","outer_wall_speed":"30","inner_wall_speed":"50","sparse_infill_speed":"50","compatible_printers":["kl-machine"]})"},
          {"kl-filament.json",
           R"({"type":"filament","from":"system","name":"kl-filament","filament_settings_id":["kl-filament"],"filament_type":["PLA"],"filament_diameter":["1.75"],"nozzle_temperature":["205"],"nozzle_temperature_initial_layer":["205"],"hot_plate_temp":["60"],"hot_plate_temp_initial_layer":["60"],"fan_max_speed":["100"],"fan_min_speed":["100"],"compatible_printers":["kl-machine"]})"},
      }));
  // Machine and process travel as one argument joined by a semicolon, which makes 13 arguments in
  // all; the fake OrcaSlicer further down counts them.
  EXPECT_EQ(orca.args, (std::vector<std::string>{"--load-settings", "kl-machine.json;kl-process.json",
                                                 "--load-filaments", "kl-filament.json", "--slice", "0", "--arrange",
                                                 "0", "--orient", "0", "--outputdir", "out", "plate.stl"}));
  // This name appears nowhere in the arguments. OrcaSlicer is given only the folder and names the
  // file itself, so the job must know the name beforehand.
  EXPECT_EQ(orca.output, "out/plate_1.gcode");
  EXPECT_EQ(kl::prepare_slicer_job("cura", *s).error(), "unknown_engine: not a slicer");
}

TEST(PrinterSettings, AStartGcodeWithABackslashStaysOneIniLine) {
  // After C++ has read the literal, the text holds one real backslash and one real newline.
  auto s = kl::parse_printer_settings({{"start", "G28 ; home\\all\nM104 S\"200\""}, {"material", "petg"}}).value();
  std::string ini = kl::prepare_slicer_job("prusaslicer", s)->files[0].second;
  EXPECT_EQ(line_of(ini, "start_gcode"), "start_gcode = G28 ; homeall\\nM104 S\"200\"");
  EXPECT_EQ(std::count(ini.begin(), ini.end(), '\n'), 25);  // no line, so no setting, was added
  auto machine = kl::prepare_slicer_job("orcaslicer", s)->files[0].second;
  // JSON has escapes for all of these characters, so here the backslash survives, unlike in the
  // ini.
  EXPECT_NE(machine.find(R"("machine_start_gcode":"G28 ; home\\all\nM104 S\"200\"")"), std::string::npos) << machine;
  EXPECT_NE(kl::prepare_slicer_job("orcaslicer", s)->files[2].second.find(R"("filament_type":["PETG"])"),
            std::string::npos);
}

// A BBL preset tree: the P2S presets inheriting from common ones, as OrcaSlicer ships them.
struct PresetTree {
  // Must stay declared before bbl, whose initializer uses it; members are initialized in the order
  // of declaration.
  kl::test::TempFolder dir;
  fs::path bbl = dir / "orca/resources/profiles/BBL";
  // The texts are awkward on purpose: CRLF and tabs, escaped quotes, braces inside strings, nested
  // values and a key given twice. A merge that searched for braces or commas without regard to
  // strings would go wrong on them.
  PresetTree() {
    put("machine", "Bambu Lab P2S 0.4 nozzle",
        R"({ "type": "machine", "name": "Bambu Lab P2S 0.4 nozzle", "inherits": "fdm_bbl_3dp_001_common",
             "printable_area": ["0x0", "256x0", "256x256", "0x256"], "nozzle_diameter": ["0.4"] })");
    // The empty inherits ends the chain. The nozzle of 0.6 is there to lose against the child's
    // 0.4.
    put("machine", "fdm_bbl_3dp_001_common",
        "{\r\n\t\"type\": \"machine\",\n \"inherits\": \"\", \"gcode_flavor\": \"marlin\", \"nozzle_diameter\": "
        "[\"0.6\"], \"machine_start_gcode\": \"G28 ; \\\"home\\\" {x, y}\\n\"}");
    // The first four characters of the name serve as the layer height, as in "0.12". The second
    // wall_loops, 9, must never show up in a result.
    for (const char* name : {"0.12mm High Quality @BBL P2S", "0.20mm Standard @BBL P2S", "0.24mm Standard @BBL P2S"})
      put("process", name,
          std::string(R"({"type":"process","name":")") + name +
              R"(","inherits":"fdm_process_common","wall_loops":"2","layer_height":")" + std::string(name, 4) +
              R"(","wall_loops":"9"})");
    put("process", "fdm_process_common",
        R"({"type":"process","sparse_infill_density":"15%","skirt_loops":"0","top_shell_layers":"5","seam":{"a":[1,{"b":"}"}]}})");
    // Only these two materials exist at first; the test of refusals adds presets for others.
    for (const char* m : {"PLA", "PETG"})
      put("filament", std::string("Generic ") + m + " @BBL P2S",
          std::string(R"({"type":"filament","filament_type":[")") + m + R"("]})");
  }
  // Writing under a name already used replaces that preset, which the test of long chains relies
  // on.
  void put(const std::string& kind, const std::string& name, const std::string& text) {
    dir.write("orca/resources/profiles/BBL/" + kind + "/" + name + ".json", text);
  }
  // The pairs must be valid, since value() is taken without a check. The index is 0 for machine, 1
  // for process and 2 for filament; a refusal of the job itself is returned as text.
  std::string job(const kl::SettingsPairs& pairs, std::size_t file) {
    auto s = kl::parse_printer_settings(pairs).value();
    auto job = kl::prepare_bambu_p2s_job(s, bbl.string());
    return job ? job->files.at(file).second : job.error();
  }
};

TEST(BambuP2S, PresetsMergedWithTheirParentsAndOverrides) {
  PresetTree t;
  // Three settings are given and the rest stay at their defaults, which override the presets too,
  // as the process file below shows.
  auto s = kl::parse_printer_settings(pairs_of(R"({"target":"bambu-p2s","walls":3,"infill":20,"supports":true})"));
  auto job = kl::prepare_bambu_p2s_job(s.value(), t.bbl.string()).value();
  ASSERT_EQ(job.files.size(), 3u);
  EXPECT_EQ(job.files[0].first, "kl-machine.json");
  // The child's nozzle wins; the parent's members follow; no inherits is left.
  EXPECT_EQ(
      job.files[0].second,
      R"({"type":"machine","name":"Bambu Lab P2S 0.4 nozzle","printable_area":["0x0", "256x0", "256x256", "0x256"],"nozzle_diameter":["0.4"],"gcode_flavor":"marlin","machine_start_gcode":"G28 ; \"home\" {x, y}\n"})");
  // wall_loops goes from 2 to 3 and the fill from 15% to 20% as asked, while the defaults turn
  // skirt_loops from 0 to 1 and top_shell_layers from 5 to 4. layer_height keeps the preset's own
  // spelling "0.20". bottom_shell_layers and enable_support stand in neither preset, so they come
  // at the end.
  EXPECT_EQ(job.files[1].first, "kl-process.json");
  // The first of two equal keys wins, overrides keep their place or are appended in order.
  EXPECT_EQ(
      job.files[1].second,
      R"({"type":"process","name":"0.20mm Standard @BBL P2S","wall_loops":"3","layer_height":"0.20","sparse_infill_density":"20%","skirt_loops":"1","top_shell_layers":"4","seam":{"a":[1,{"b":"}"}]},"bottom_shell_layers":"3","enable_support":"1"})");
  // The material defaults to PLA. This preset has no parent and passes through unchanged, with no
  // temperature or fan settings added.
  EXPECT_EQ(job.files[2], (std::pair<std::string, std::string>{"kl-filament.json",
                                                               R"({"type":"filament","filament_type":["PLA"]})"}));
  // Two arguments more than the plain OrcaSlicer job, 15 in all. The 3mf is given by bare name,
  // yet the output is expected inside the folder named by --outputdir.
  EXPECT_EQ(job.args,
            (std::vector<std::string>{"--load-settings", "kl-machine.json;kl-process.json", "--load-filaments",
                                      "kl-filament.json", "--slice", "0", "--arrange", "0", "--orient", "0",
                                      "--outputdir", "out", "--export-3mf", "plate.gcode.3mf", "plate.stl"}));
  EXPECT_EQ(job.output, "out/plate.gcode.3mf");
}

TEST(BambuP2S, LayerPicksTheProcessPreset) {
  PresetTree t;
  // The heights sit on both sides of each switch: 0.14 still takes the 0.12 preset and 0.15 the
  // 0.20 one; 0.22 stays there and 0.23 moves on to 0.24. The 0.05 row is the lowest layer the
  // settings allow.
  struct Case {
    const char* layer;
    std::string preset;
  } cases[] = {
      {"0.05", "0.12mm High Quality @BBL P2S"}, {"0.14", "0.12mm High Quality @BBL P2S"},
      {"0.15", "0.20mm Standard @BBL P2S"},     {"0.22", "0.20mm Standard @BBL P2S"},
      {"0.23", "0.24mm Standard @BBL P2S"},
  };
  for (const auto& c : cases)
    EXPECT_NE(t.job({{"layer", c.layer}}, 1).find("\"name\":\"" + c.preset + "\""), std::string::npos) << c.layer;
}

TEST(BambuP2S, PresetRefusals) {
  PresetTree t;
  // Only the limit on depth ends this loop.
  t.put("filament", "Generic ABS @BBL P2S", R"({"inherits":"Generic ABS @BBL P2S"})");  // itself
  t.put("filament", "Generic TPU @BBL P2S", R"({"inherits":"../../machine/fdm_bbl_3dp_001_common"})");
  fs::create_directories(t.bbl / "filament/unreadable.json");  // a folder where the file should be
  // The byte FF cannot occur in UTF-8. Such a file is reported as a missing preset, while text
  // that is valid UTF-8 but bad JSON is reported as unreadable.
  t.put("filament", "not-utf8", "{\"a\":\"\xff\"}");
  t.put("filament", "broken", R"({"a" "b"})");
  // The closing brace is left out, so the text ends inside the object.
  t.put("filament", "unended", R"({"a":"b")");
  struct Case {
    std::string name, error;
  } cases[] = {
      {"Generic ABS @BBL P2S", "invalid: a preset inherits too deeply"},
      {"Generic TPU @BBL P2S", "invalid: a preset name is not plain"},
      {"a/b", "invalid: a preset name is not plain"},
      {"a\\b", "invalid: a preset name is not plain"},
      {"missing", "no_profile: this OrcaSlicer has no preset missing"},
      {"unreadable", "no_profile: this OrcaSlicer has no preset unreadable"},
      {"not-utf8", "no_profile: this OrcaSlicer has no preset not-utf8"},
      {"broken", "invalid: a preset file could not be read"},
      {"unended", "invalid: a preset file could not be read"},
  };
  for (const auto& c : cases) {
    // Calls the resolver directly with the folder and the bare name; the resolver adds ".json"
    // itself.
    auto r = kl::resolve_preset((t.bbl / "filament").string(), c.name);
    EXPECT_EQ(r ? "resolved" : r.error(), c.error) << c.name;
  }
  // A chain of twelve files resolves; a twelfth that names a parent is refused.
  for (int i = 1; i <= 12; ++i)
    t.put(
        "chain", "p" + std::to_string(i),
        "{\"k" + std::to_string(i) + "\":1" + (i < 12 ? ",\"inherits\":\"p" + std::to_string(i + 1) + "\"" : "") + "}");
  // Each file adds one key of its own, k1 to k12. Twelve members therefore mean that all the files
  // were merged and that no inherits was left among them.
  EXPECT_EQ(kl::resolve_preset((t.bbl / "chain").string(), "p1")->size(), 12u);
  t.put("chain", "p12", R"({"k12":1,"inherits":"p13"})");
  // The thirteenth file exists and is a valid empty object, so the refusal can come only from the
  // depth and not from a missing parent.
  t.put("chain", "p13", R"({})");
  EXPECT_EQ(kl::resolve_preset((t.bbl / "chain").string(), "p1").error(), "invalid: a preset inherits too deeply");
  // The same refusal reaches the caller of a whole job unchanged: material tpu selects the preset
  // with the climbing parent written above.
  EXPECT_EQ(t.job({{"material", "tpu"}}, 2), "invalid: a preset name is not plain");
}

TEST(BambuP2S, WhereThePresetsAreLookedFor) {
  kl::test::TempFolder dir;
  // An empty file is enough, since the search goes by the program's place and does not run it.
  auto program = dir.write("a/bin/orca-slicer", "");
  EXPECT_EQ(kl::find_bbl_profiles(program.string()).error(), "no_profile: this OrcaSlicer has no Bambu Lab presets");
  // Made from the last place to the first: each new one is preferred to those before.
  const char* places[] = {"../share/OrcaSlicer/profiles/BBL", "../Resources/profiles/BBL", "resources/profiles/BBL"};
  // The places made earlier stay on disk, so each round also shows that the new one wins. In the
  // last round all three exist and the one beside the program is chosen.
  for (const char* place : places) {
    // Joined as plain text because the answer keeps the ".." as it is and is not shortened.
    std::string expected = (dir / "a/bin").string() + "/" + place;
    fs::create_directories(expected);
    EXPECT_EQ(kl::find_bbl_profiles(program.string()).value(), expected);
  }
  // A link elsewhere (as /usr/local/bin/orca-slicer) finds them beside the real file.
  fs::create_directories(dir / "links");
  // The folder of the link has no presets near it, so they can be found only by following the link
  // to the real program.
  fs::create_symlink(program, dir / "links/orca-slicer");
  EXPECT_EQ(kl::find_bbl_profiles((dir / "links/orca-slicer").string()).value(),
            (dir / "a/bin/resources/profiles/BBL").string());
}

// The shell with its slicer search pointed at folders of the test's own.
struct SliceShell : kltest::ShellWorld {
  explicit SliceShell(std::vector<std::string> folders) {
    minimal_states(false);
    // Replaces the places to search, so a slicer installed on the machine is not picked up unless
    // a test names its folder, as the last test does with /usr/bin.
    shell.engine_context->places = {std::move(folders), {}};
  }
  // The description travels in the x-kl-engine header and the plate is the body of the call. The
  // reply is a job number or a refusal; the slicing itself goes on after it.
  kl::RecordedReply start(const std::string& description, kl::Bytes plate) {
    return kltest::raw_call(*shell.commands, "kl_engine_start", "x-kl-engine", percent(description), std::move(plate));
  }
  // Letters and digits stay and any other byte becomes % and two hex digits: { turns into %7B and
  // a newline into %0A, which keeps the header on one line. The unsigned char matters, as isalnum
  // is undefined for negative values. The buffer holds the three characters and the closing zero.
  static std::string percent(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, char(c)) : std::string(buf);
    }
    return out;
  }
  // The job's status once it ended, and what the result command answers.
  std::pair<kl::EngineJob::Status, std::string> finish(std::uint64_t id) {
    // The id must be one that start has handed out, since the job is used without a check for
    // null.
    auto job = shell.jobs->find_job(id);
    // Generous: a real slicer under a loaded machine; the loop ends as soon as the job does.
    for (int i = 0; i < 60000 && job->status().state == kl::JobState::running; ++i) std::this_thread::sleep_for(10ms);
    // Read once more after the loop. After 60000 waits of 10 ms, about ten minutes, the loop gives
    // up, and a job still running then fails the caller's check of the state instead of hanging
    // the test.
    auto status = job->status();
    auto result = call("kl_engine_result", "main", {{"job", id}});
    auto bytes = result.kind() == kl::RecordedReply::Kind::bytes ? result.bytes() : kl::Bytes{};
    // The "error " in front keeps a refused result apart from output that happens to hold the same
    // words.
    return {status, result.kind() == kl::RecordedReply::Kind::bytes ? std::string(bytes.begin(), bytes.end())
                                                                    : "error " + result.text()};
  }
};

TEST(SlicerJobs, FakeSlicersFromStartToResult) {
  PresetTree tree;
  // Each checks its arguments and settings files as the real program takes them, reports
  // progress and a log line, and writes its output; a layer of 0.3 makes it write none.
  executable(tree.dir, "bin/prusa-slicer", R"sh(
[ $# = 7 ] && [ "$*" = "--export-gcode --dont-arrange --load kl-print.ini --output out/plate.gcode plate.stl" ] || exit 9
[ "$(wc -l < kl-print.ini)" = 25 ] && [ -d out ] || exit 8
echo KLPROGRESS 0.5; echo "slicing plate.stl" >&2
grep -qx 'layer_height = 0.3' kl-print.ini && exit 0
cat kl-print.ini plate.stl > out/plate.gcode
)sh");
  // Placed in the folder that holds resources/profiles/BBL, so the P2S route finds the tree's
  // presets beside the program. The script accepts both argument lists and copies all three
  // settings files into its output, where the cases can look for them.
  executable(tree.dir, "orca/orca-slicer", R"sh(
common="--load-settings kl-machine.json;kl-process.json --load-filaments kl-filament.json --slice 0 --arrange 0 --orient 0 --outputdir out"
if [ $# = 13 ] && [ "$*" = "$common plate.stl" ]; then out=out/plate_1.gcode
elif [ $# = 15 ] && [ "$*" = "$common --export-3mf plate.gcode.3mf plate.stl" ]; then out=out/plate.gcode.3mf
else exit 9; fi
echo KLPROGRESS 0.5; echo "slicing plate.stl" >&2
cat kl-machine.json kl-process.json kl-filament.json plate.stl > "$out"
)sh");
  SliceShell w({(tree.dir / "bin").string(), (tree.dir / "orca").string()});
  // A binary STL has 80 bytes of header and 4 of count, so 84 bytes is the least a plate can be.
  // The refusals below try 83.
  const std::string plate(84, 's');
  struct Case {
    const char* why;
    std::string description;
    std::size_t plate_bytes;
    std::string state, found;  // the final state, and a text the result holds (or the error)
  } cases[] = {
      {"PrusaSlicer", R"({"engine":"prusaslicer","settings":{"layer":0.25}})", 84, "done", "layer_height = 0.25\n"},
      {"OrcaSlicer", R"({"engine":"orcaslicer","settings":{"layer":0.25}})", 84, "done", R"("layer_height":"0.25")"},
      {"the P2S route", R"({"engine":"orcaslicer","settings":{"target":"bambu-p2s"}})", 84, "done",
       R"("name":"Bambu Lab P2S 0.4 nozzle")"},
      {"no output", R"({"engine":"prusaslicer","settings":{"layer":0.3}})", 84, "failed",
       "error not_done: the job has not finished"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto r = w.start(c.description, kl::Bytes(c.plate_bytes, 's'));
    ASSERT_EQ(r.kind(), kl::RecordedReply::Kind::json) << c.why << ": " << r.text();
    // Jobs are numbered from 1 in the order they start, and the one that fails later uses up a
    // number as well.
    EXPECT_EQ(r.text(), std::to_string(++id)) << c.why;
    auto [status, result] = w.finish(id);
    EXPECT_EQ(kl::state_name(status.state), c.state) << c.why << " " << status.error;
    // Only the line written to stderr is in the log; the KLPROGRESS line is taken as progress and
    // kept out of it.
    EXPECT_EQ(status.log, std::vector<std::string>{"slicing plate.stl"}) << c.why;
    if (c.state == "done") {
      // The fake reports no more than 0.5, so the last step to 1 comes from the job's own ending.
      EXPECT_EQ(status.progress, 1.0f) << c.why;
      EXPECT_NE(result.find(c.found), std::string::npos) << c.why << ": " << result;
      // The fakes put plate.stl last in their output. Its return at the end shows that the body
      // reached the slicer unchanged.
      EXPECT_EQ(result.substr(result.size() - 84), plate) << c.why;
    } else {
      // For a layer of 0.3 the fake exits with 0 and writes nothing: a clean exit without the
      // expected file still counts as a failure.
      EXPECT_EQ(status.error, "engine_failed") << c.why;
      EXPECT_EQ(result, c.found) << c.why;
    }
  }
  // The last row has an empty plate, which is too small as well, but the answer is about the fan:
  // settings are checked before the size of the body.
  struct Refusal {
    const char* why;
    std::string description;
    std::size_t plate_bytes;
    std::string error;
  } refusals[] = {
      {"83 bytes", R"({"engine":"prusaslicer"})", 83, "invalid: the plate is not a sensible size"},
      {"P2S with PrusaSlicer", R"({"engine":"prusaslicer","settings":{"target":"bambu-p2s"}})", 84,
       "invalid: that route uses OrcaSlicer"},
      {"a bad setting before the body", R"({"engine":"prusaslicer","settings":{"fan":101}})", 0,
       "invalid: fan must be 0 to 100"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(w.start(c.description, kl::Bytes(c.plate_bytes, 's')).text(), c.error) << c.why;
}

// A 10 mm cube at x and y 100 to 110 as a binary STL: 80-byte header, count, 12 facets.
kl::Bytes cube_stl() {
  // A header of zeros cannot be taken for a text STL, which starts with the word "solid".
  kl::Bytes b(80, 0);
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  auto putf = [&](float f) {
    // Copies the bits of the float into an integer of the same size, so that put32 can write them
    // low byte first.
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(v);
  };
  put32(12);
  using V = std::array<float, 3>;
  // The three low bits of the number choose x, y and z. Corner 5 is binary 101, so it lies at 110,
  // 100, 10.
  auto corner = [](int i) { return V{i & 1 ? 110.f : 100.f, i & 2 ? 110.f : 100.f, i & 4 ? 10.f : 0.f}; };
  // Each face as two triangles, wound counter-clockwise seen from outside.
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  // Each face is cut along the line from its first to its third corner, and both halves keep the
  // order of the corners and so the same outward side.
  for (const auto& f : faces)
    for (const auto& tri : {std::array<int, 3>{f[0], f[1], f[2]}, std::array<int, 3>{f[0], f[2], f[3]}}) {
      V a = corner(tri[0]), c = corner(tri[1]), d = corner(tri[2]);
      V u{c[0] - a[0], c[1] - a[1], c[2] - a[2]}, v{d[0] - a[0], d[1] - a[1], d[2] - a[2]};
      // The cross product of two edges. For the first triangle, corners 0, 2 and 3, u is (0,10,0)
      // and v is (10,10,0), which gives (0,0,-100): straight down, and so outward for the bottom
      // face. Corners listed the other way round would turn the normal inward.
      V n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      // No triangle here is flat, so the length is 100 and the division is by a number other than
      // zero.
      float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (float x : n) putf(x / len);
      for (const auto& p : {a, c, d})
        for (float x : p) putf(x);
      // The two bytes that close a facet, its attribute count. With 12 for the normal and 36 for
      // the corners, a facet takes 50 bytes.
      b.push_back(0), b.push_back(0);
    }
  return b;
}

TEST(SlicerJobs, DebiansPrusaSlicerSlicesACube) {
  // Skips instead of failing, so the suite can run on machines without this slicer.
  if (!fs::exists("/usr/bin/prusa-slicer"))
    GTEST_SKIP() << "Debian's prusa-slicer is not installed (scripts/deps/slicer.txt lists it)";
  SliceShell w({"/usr/bin"});
  auto cube = cube_stl();
  // 80 + 4 + 12 facets of 50 bytes.
  ASSERT_EQ(cube.size(), 684u);
  // The cube's own coordinates matter, because the job passes --dont-arrange: at 100 to 110 it
  // lies within the default bed of 220 by 220. The layer of 0.25 differs from the default 0.2, so
  // finding it later shows that the setting arrived.
  auto r = w.start(
      R"({"engine":"prusaslicer","settings":{"layer":0.25,"start":"G28 ; kl first line\nG1 Z5 ; kl second line"}})",
      cube);
  ASSERT_EQ(r.kind(), kl::RecordedReply::Kind::json) << r.text();
  // The shell is new, so its first job has number 1.
  auto [status, gcode] = w.finish(1);
  ASSERT_EQ(status.state, kl::JobState::done) << status.error << " " << kl::Json(status.log).dump();
  // Both lines must come out as separate lines: the real slicer turns the \n written in the ini
  // back into a newline.
  EXPECT_NE(gcode.find("\nG28 ; kl first line\nG1 Z5 ; kl second line\n"), std::string::npos);
  // PrusaSlicer lists its settings as comments in the G-code, which shows that it loaded the ini
  // and understood these keys.
  EXPECT_NE(gcode.find("\n; layer_height = 0.25\n"), std::string::npos);
  EXPECT_NE(gcode.find("\n; bed_shape = 0x0,220x0,220x220,0x220\n"), std::string::npos);
}

}  // namespace
