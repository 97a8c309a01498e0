/*
 * Follows the carrying of older apps' profiles and file grants into the suite's own folder, using
 * real files in a temporary folder and a fake app. The record file, the plan, the profile copy and
 * the grant merge are first called directly or in small tables; the command tests then run them
 * together. There a plan copies a profile and opens a hidden reader window, the reader hands its
 * text over for one take, and a final report merges the grants, writes the record and removes the
 * copy. A command test lays out its files, calls start() and then sends commands under a window's
 * label.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_strict.hpp"
#include "carry/commands.hpp"
#include "carry/state.hpp"
#include "files/grants.hpp"
#include "support/fake_platform.hpp"
#include "support/hostile_files.hpp"
#include "support/json_call.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kl::CarryRecord;
using kl::CarryRecords;
using kl::Json;
using kl::test::TempFolder;
using kltest::FakeApp;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// the same as an empty one.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- carried.json ------------------------------------------------------------------------

TEST(CarriedFile, IsPrettyWithMembersInTheirOrder) {
  CarryRecords records;
  // ordered_json keeps members in the order of the parsed text, where the plain json type would
  // sort them.
  records["halvoric"] = {true, 1, nlohmann::ordered_json::parse(R"({"grants":2,"page":{"ls":1}})")};
  records["korvelin"] = {false, 3, nullptr};
  EXPECT_EQ(kl::carried_json(records),
            "{\n"
            "  \"halvoric\": {\n"
            "    \"done\": true,\n"
            "    \"tries\": 1,\n"
            "    \"result\": {\n"
            "      \"grants\": 2,\n"
            "      \"page\": {\n"
            "        \"ls\": 1\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"korvelin\": {\n"
            "    \"done\": false,\n"
            "    \"tries\": 3,\n"
            "    \"result\": null\n"
            "  }\n"
            "}\n");
}

TEST(CarriedFile, ReadsBackWhatItWrote) {
  TempFolder dir;
  CarryRecords records;
  records["brenmoor"] = {false, 2, nlohmann::ordered_json::parse(R"({"error":"too_big"})")};
  auto p = dir.write("carried.json", kl::carried_json(records));
  EXPECT_EQ(kl::read_carried(p.string()), records);
}

TEST(CarriedFile, AnythingButAnObjectOfRecordsReadsAsNone) {
  // One bad record spoils the whole file: the last text has a well-formed korvelin beside a
  // halvoric that is an array, and still gives nothing. 4294967296 is 2^32, one more than 32
  // unsigned bits hold. A result left out is refused, though a null one is fine.
  const char* texts[] = {
      "",
      "[]",
      "{\"korvelin\": 1}",
      "{\"korvelin\": {\"done\": false, \"tries\": -1, \"result\": null}}",
      "{\"korvelin\": {\"done\": 0, \"tries\": 1, \"result\": null}}",
      "{\"korvelin\": {\"done\": false, \"tries\": 1}}",
      "{\"korvelin\": {\"done\": false, \"tries\": 4294967296, \"result\": null}}",
      "{\"korvelin\": {\"done\": false, \"tries\": 1, \"result\": null}, \"halvoric\": []}",
  };
  TempFolder dir;
  for (const char* text : texts) {
    auto p = dir.write("carried.json", text);
    EXPECT_TRUE(kl::read_carried(p.string()).empty()) << text;
  }
  EXPECT_TRUE(kl::read_carried((dir / "missing.json").string()).empty());
}

// --- The plan -----------------------------------------------------------------------------

struct Disk {
  TempFolder dir;
  // Initialised from dir, as own is from data, so the three must stay declared in this order.
  fs::path data = dir / "share";
  fs::path own = data / "app.korvelin.studio";
  // Both data folders are the suite's own, and the older profiles lie beside it under share. The
  // last two values turn suite mode on and portable off, the pair under which a plan is made.
  kl::CarryPlace place() const {
    return {own.string(), own.string(), "app.korvelin.", "app.korvelin.studio", true, false};
  }
  fs::path profile(const std::string& slug) const { return data / ("app.korvelin." + slug); }
  // An empty folder is enough to count as a profile for the plan.
  void old_app(const std::string& slug) const { fs::create_directories(profile(slug)); }
};

std::vector<std::string> slugs_of(const std::vector<kl::CarryPlanEntry>& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) out.push_back(e.slug);
  return out;
}

TEST(CarryPlan, TakesTheAppsWithAProfileInTheirFixedOrder) {
  Disk disk;
  // Created in an order that differs from the expected one, which is not alphabetical either, so
  // the result can only come from the plan's own list.
  disk.old_app("orrisel");
  disk.old_app("korvelin");
  disk.old_app("tallowen");
  auto plan = kl::make_carry_plan(disk.place(), {});
  ASSERT_EQ(slugs_of(plan), (std::vector<std::string>{"korvelin", "tallowen", "orrisel"}));
  EXPECT_EQ(plan[0].profile, disk.profile("korvelin").string());
  EXPECT_EQ(plan[0].grants, (disk.profile("korvelin") / "grants.json").string());
}

TEST(CarryPlan, Rules) {
  // A done record ends the matter even at 0 tries. One that is not done is planned again after two
  // tries, but not after three.
  struct Case {
    const char* what;
    CarryRecord record;
    bool has_record;
    bool planned;
  } cases[] = {
      {"no record", {}, false, true},
      {"done", {true, 0, nullptr}, true, false},
      {"tried twice", {false, 2, nullptr}, true, true},
      {"tried three times", {false, 3, nullptr}, true, false},
  };
  for (const auto& c : cases) {
    Disk disk;
    disk.old_app("halvoric");
    CarryRecords records;
    // Without a record the map stays empty, which is a different case from a record holding
    // default values.
    if (c.has_record) records["halvoric"] = c.record;
    EXPECT_EQ(kl::make_carry_plan(disk.place(), records).size(), c.planned ? 1u : 0u) << c.what;
  }
}

TEST(CarryPlan, NeverItsOwnIdentifierNorAMissingProfile) {
  Disk disk;
  disk.old_app("vendrill");
  // Two apps are ruled out for different reasons: quillane's path is a plain file, and vendrill
  // has a real profile but is made the running app's own identifier below.
  disk.dir.write("share/app.korvelin.quillane", "a file, not a profile");
  auto place = disk.place();
  place.bundle_id = "app.korvelin.vendrill";
  EXPECT_TRUE(kl::make_carry_plan(place, {}).empty());
}

TEST(CarryPlan, OnlyInSuiteModeForAnInstalledCopyWithKnownFolders) {
  Disk disk;
  disk.old_app("stravane");
  auto place = disk.place();
  // The unchanged place does give an entry, so each empty plan below is due to the one field
  // altered in its copy.
  EXPECT_EQ(kl::make_carry_plan(place, {}).size(), 1u);
  auto off = place;
  off.suite = false;
  EXPECT_TRUE(kl::make_carry_plan(off, {}).empty());
  auto portable = place;
  portable.portable = true;
  EXPECT_TRUE(kl::make_carry_plan(portable, {}).empty());
  auto unknown = place;
  unknown.local_data.reset();
  EXPECT_TRUE(kl::make_carry_plan(unknown, {}).empty());
  auto root = place;
  // The file system root is a known path but is not accepted as a data folder.
  root.app_data = "/";
  EXPECT_TRUE(kl::make_carry_plan(root, {}).empty());
}

// --- Copying a profile --------------------------------------------------------------------

TEST(CopyProfile, LeavesOutCachesLocksAndLinks) {
  TempFolder dir;
  dir.write("old/localstorage/korvelin_localhost_0.localstorage", "values");
  dir.write("old/databases/indexeddb/v1/x/IndexedDB.sqlite3", "records");
  dir.write("old/Cache/data", "cached");
  dir.write("old/Code Cache/js", "cached");
  dir.write("old/LOCK", "");
  dir.write("old/lockfile", "");
  dir.write("old/Service Worker/sw", "");
  // Followed, this link would bring the databases folder in a second time under another name.
  fs::create_symlink(dir / "old/databases", dir / "old/linked-folder");
  fs::create_symlink(dir / "old/LOCK", dir / "old/linked-file");
  // An ordinary open of a FIFO for reading blocks until a writer comes, so the copy has to pass it
  // by without opening it.
  ASSERT_EQ(::mkfifo((dir / "old/fifo").c_str(), 0600), 0);
  std::uint64_t total = 0;
  ASSERT_TRUE(kl::copy_profile((dir / "old").string(), (dir / "copy").string(), total).ok());
  std::vector<std::string> copied;
  for (auto& e : fs::recursive_directory_iterator(dir / "copy"))
    copied.push_back(fs::relative(e.path(), dir / "copy").string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"databases", "databases/indexeddb", "databases/indexeddb/v1",
                                              "databases/indexeddb/v1/x", "databases/indexeddb/v1/x/IndexedDB.sqlite3",
                                              "localstorage", "localstorage/korvelin_localhost_0.localstorage"}));
  EXPECT_EQ(read_text(dir / "copy/databases/indexeddb/v1/x/IndexedDB.sqlite3"), "records");
  // "values" is 6 bytes and "records" 7. What was left out of the copy is not counted.
  EXPECT_EQ(total, 13u);
}

TEST(CopyProfile, OnlyACacheAndALockCopiesToAnEmptyFolder) {
  TempFolder dir;
  dir.write("old/Cache/data", "cached");
  dir.write("old/LOCK", "");
  std::uint64_t total = 0;
  ASSERT_TRUE(kl::copy_profile((dir / "old").string(), (dir / "copy").string(), total).ok());
  // The target folder is made even when nothing goes into it, so a reader can still be pointed at
  // it.
  EXPECT_TRUE(fs::is_directory(dir / "copy"));
  EXPECT_TRUE(fs::is_empty(dir / "copy"));
}

TEST(CopyProfile, TheCapCountsEveryFileOfTheCopy) {
  struct Case {
    std::uint64_t cap;
    // The files hold 4 and 6 bytes in different folders: a cap of 10 is met exactly and fits, and
    // 9 fails although each file alone is below it.
    bool fits;
  } cases[] = {{10, true}, {9, false}};
  for (const auto& c : cases) {
    TempFolder dir;
    dir.write("old/a", "1234");
    dir.write("old/sub/b", "567890");
    std::uint64_t total = 0;
    auto copied = kl::copy_profile((dir / "old").string(), (dir / "copy").string(), total, c.cap);
    EXPECT_EQ(copied.ok(), c.fits) << c.cap;
    if (!c.fits) {
      EXPECT_EQ(copied.error(), "too_big");
    }
  }
}

TEST(CopyProfile, ASparseFileOverTwoGibibytesIsTooBig) {
  TempFolder dir;
  fs::create_directories(dir / "old");
  {
    int fd = ::open((dir / "old/huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so a file one byte over the cap costs almost
    // no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kl::carry_copy_cap + 1)), 0);
    ::close(fd);
  }
  std::uint64_t total = 0;
  auto copied = kl::copy_profile((dir / "old").string(), (dir / "copy").string(), total);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "too_big");
  // A file refused for its size leaves no partial copy behind.
  EXPECT_FALSE(fs::exists(dir / "copy/huge"));
}

// --- The commands -------------------------------------------------------------------------

struct Carry {
  Disk disk;
  FakeApp app;
  std::shared_ptr<kl::Grants> grants;
  std::unique_ptr<kl::CarryState> state;
  // Declared after the members it is built from, and rows after it, so destruction runs the other
  // way: handlers first, then the context, then the state.
  std::unique_ptr<kl::CarryCommands> context;
  std::vector<kl::CommandEntry> rows;

  // carried.json is written before start() builds the state. With no records the file is not made
  // at all, as on a first run.
  explicit Carry(CarryRecords records = {}) {
    fs::create_directories(disk.own);
    if (!records.empty()) kl::test::write_text(disk.own / "carried.json", kl::carried_json(records));
    grants = kl::Grants::load((disk.own / "grants.json").string());
  }
  // Kept apart from the constructor so that a test can first add profiles, grants or obstacles to
  // the disk. The main window has to exist because the hand-over runs a script in it.
  void start() {
    state = kl::make_carry_state(disk.place());
    context = std::make_unique<kl::CarryCommands>(kl::CarryCommands{app, *grants, *state});
    rows = kl::carry_commands(*context);
    (void)app.create_window({.label = "main"});
  }
  // window is the label the command appears to come from, which the gates check. A name that
  // matches no row runs no handler, and the reply stays as json_call made it.
  kl::RecordedReply call(const std::string& name, const std::string& window, Json args) {
    auto [c, reply] = kltest::json_call(name, window, std::move(args));
    for (auto& row : rows)
      if (row.name == name) row.handler(c);
    return reply;
  }
  // Read afresh from the file at each call, so a test sees what was written and not what the state
  // holds in memory.
  CarryRecords on_disk() { return kl::read_carried((disk.own / "carried.json").string()); }
  fs::path copy(const std::string& slug) { return disk.own / "carry" / slug; }
};

TEST(CarryCommands, PlanCopiesCountsATryAndStartsAHiddenReader) {
  // Two tries are already on record, so the plan may run once more and brings the count to 3.
  Carry carry({{"halvoric", {false, 2, nullptr}}});
  carry.disk.dir.write("share/app.korvelin.halvoric/localstorage/file", "ls");
  carry.start();
  auto reply = carry.call("kl_carry_plan", "main", Json::object());
  ASSERT_EQ(reply.kind(), kl::RecordedReply::Kind::json) << reply.text();
  EXPECT_EQ(reply.json(), Json::array({"halvoric"}));
  // The try is written while the reader has yet to report, so a run that breaks off here still
  // counts.
  EXPECT_EQ(carry.on_disk()["halvoric"].tries, 3u);
  EXPECT_EQ(read_text(carry.copy("halvoric") / "localstorage/file"), "ls");

  auto* reader = carry.app.fake("carry-halvoric");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->options.url, "korvelin://localhost/.shell/carry.html?read=halvoric");
  EXPECT_EQ(reader->options.title, "Korvelin Studio");
  EXPECT_FALSE(reader->options.visible);
  // The reader works on the copy, not on the older app's own profile.
  EXPECT_EQ(reader->options.data_dir, carry.copy("halvoric").string());
  EXPECT_TRUE(reader->options.init_scripts.empty());
  EXPECT_TRUE(reader->options.parent.empty());

  // The plan is taken once.
  EXPECT_EQ(carry.call("kl_carry_plan", "main", Json::object()).json(), Json::array());
  // A third try was the last.
  EXPECT_TRUE(kl::make_carry_plan(carry.disk.place(), carry.on_disk()).empty());
}

TEST(CarryCommands, AFailedCopyIsRecordedAndStartsNoReader) {
  Carry carry;
  carry.disk.old_app("quillane");
  carry.disk.dir.write("share/app.korvelin.quillane/file", "x");
  // The copy folder cannot be made: a file holds its name.
  carry.disk.dir.write("share/app.korvelin.studio/carry", "");
  carry.start();
  EXPECT_EQ(carry.call("kl_carry_plan", "main", Json::object()).json(), Json::array());
  // The app is missing from the reply, yet the attempt counts as a try and the reason is kept
  // under "error".
  auto record = carry.on_disk()["quillane"];
  EXPECT_EQ(record.tries, 1u);
  // Only a part of the message is compared: the system's text for a path that has a file where a
  // folder is needed.
  EXPECT_NE(record.result["error"].get<std::string>().find("Not a directory"), std::string::npos)
      << record.result.dump();
  EXPECT_EQ(carry.app.window("carry-quillane"), nullptr);
}

TEST(CarryCommands, GatesAnswerABareNotAllowed) {
  Carry carry;
  carry.disk.old_app("korvelin");
  carry.start();
  // The arguments are complete in each row, so the refusal comes from the calling window or the
  // slug. A reader may not put a text for another app, main may not put one at all, and an app
  // window may neither plan nor report.
  struct Case {
    const char* name;
    const char* window;
    Json args;
  } cases[] = {
      {"kl_carry_plan", "app-korvelin-1", Json::object()},
      {"kl_carry_put", "carry-korvelin", {{"slug", "halvoric"}, {"data", "{}"}}},
      {"kl_carry_put", "main", {{"slug", "korvelin"}, {"data", "{}"}}},
      {"kl_carry_take", "carry-korvelin", {{"slug", "korvelin"}}},
      {"kl_carry_done", "app-korvelin-1", {{"slug", "korvelin"}, {"ok", true}, {"result", nullptr}}},
      {"kl_carry_done", "main", {{"slug", "studio"}, {"ok", true}, {"result", nullptr}}},
  };
  for (const auto& c : cases) {
    auto reply = carry.call(c.name, c.window, c.args);
    EXPECT_EQ(reply.kind(), kl::RecordedReply::Kind::error) << c.name << " " << c.window;
    EXPECT_EQ(reply.text(), "not_allowed") << c.name << " " << c.window;
  }
  // Refused before the gate: arguments come first.
  EXPECT_NE(carry.call("kl_carry_take", "main", Json::object()).text(), "not_allowed");
  // Nothing was planned by the refused call.
  EXPECT_EQ(carry.app.window("carry-korvelin"), nullptr);
}

TEST(CarryCommands, AHandedTextIsTakenOnceAndTheReaderGoes) {
  Carry carry;
  carry.disk.old_app("tallowen");
  carry.start();
  ASSERT_EQ(carry.call("kl_carry_plan", "main", Json::object()).json(), Json::array({"tallowen"}));
  // data is a string that happens to hold JSON. It is handed on unparsed, which is why the take
  // below compares with a JSON string and not an object.
  auto put = carry.call("kl_carry_put", "carry-tallowen", {{"slug", "tallowen"}, {"data", "{\"ls\":{}}"}});
  EXPECT_EQ(put.text(), "null");
  // The script passes only the slug, and main fetches the text with kl_carry_take. The && makes it
  // do nothing on a page that has not defined the function.
  EXPECT_EQ(carry.app.fake("main")->scripts,
            std::vector<std::string>{"window.__klCarry&&window.__klCarry(\"tallowen\")"});
  // The reader outlives its own call: it is still there when the reply has come and goes once
  // drain() has run the queued work.
  ASSERT_NE(carry.app.window("carry-tallowen"), nullptr);
  carry.app.drain();
  // The fake may have dropped the window or only marked it closed; either counts as gone.
  EXPECT_TRUE(carry.app.fake("carry-tallowen") == nullptr || carry.app.fake("carry-tallowen")->closed);

  EXPECT_EQ(carry.call("kl_carry_take", "main", {{"slug", "tallowen"}}).json(), Json("{\"ls\":{}}"));
  // The first take used the text up, so a second gets null and not an error.
  EXPECT_EQ(carry.call("kl_carry_take", "main", {{"slug", "tallowen"}}).text(), "null");
}

struct MergeCase {
  const char* what;
  std::vector<std::string> current;
  std::vector<std::string> older;
  // Sent as the report's ok, and also expected as the record's done.
  bool ok;
  std::vector<std::string> after;
};

std::string grants_text(const std::vector<std::string>& files) {
  kl::GrantList list;
  list.files = files;
  return kl::grant_list_json(list);
}

TEST(CarryCommands, DoneMergesTheOlderGrantsAndRecords) {
  // In the first row a.dwg is already held, so only B.dwg is added, behind it and with its
  // capital. In the second a trailing slash, a ".." and a relative path are each dropped, leaving
  // one file.
  const MergeCase cases[] = {
      {"well-formed, capitals kept",
       {"/home/p/a.dwg"},
       {"/home/p/B.dwg", "/home/p/a.dwg"},
       true,
       {"/home/p/a.dwg", "/home/p/B.dwg"}},
      {"ill-formed keys",
       {},
       {"/home/p/dir/", "/home/p/../x.dwg", "relative.dwg", "/home/p/ok.dwg"},
       true,
       {"/home/p/ok.dwg"}},
      {"ok false merges nothing", {"/home/p/a.dwg"}, {"/home/p/b.dwg"}, false, {"/home/p/a.dwg"}},
  };
  for (const auto& c : cases) {
    Carry carry;
    carry.disk.old_app("brenmoor");
    carry.disk.dir.write("share/app.korvelin.brenmoor/grants.json", grants_text(c.older));
    // Sets the suite's present grants through the object, while the older ones are read from the
    // file in the old profile.
    carry.grants->change([&](kl::GrantList& l) { l.files = c.current; });
    carry.start();
    ASSERT_EQ(carry.call("kl_carry_plan", "main", Json::object()).json(), Json::array({"brenmoor"})) << c.what;
    // Makes sure there is a copy to begin with, or its absence after the report would prove
    // nothing.
    ASSERT_TRUE(fs::exists(carry.copy("brenmoor")));
    auto done = carry.call("kl_carry_done", "main", {{"slug", "brenmoor"}, {"ok", c.ok}, {"result", {{"ls", 2}}}});
    EXPECT_EQ(done.text(), "null") << c.what;
    EXPECT_EQ(carry.grants->snapshot().files, c.after) << c.what;
    auto record = carry.on_disk()["brenmoor"];
    EXPECT_EQ(record.done, c.ok) << c.what;
    // The rows give 2 - 1 = 1, 1 - 0 = 1 and, for a report that was not ok, 0.
    const std::size_t added = c.ok ? c.after.size() - c.current.size() : 0;
    // The page's own result is wrapped under "page", next to the number of grants that were
    // merged.
    EXPECT_EQ(record.result.dump(), "{\"grants\":" + std::to_string(added) + ",\"page\":{\"ls\":2}}") << c.what;
    EXPECT_FALSE(fs::exists(carry.copy("brenmoor"))) << c.what;
    carry.app.drain();
    EXPECT_TRUE(carry.app.fake("carry-brenmoor") == nullptr || carry.app.fake("carry-brenmoor")->closed) << c.what;
    // The pending grant list was taken: a second report merges nothing more.
    EXPECT_EQ(carry.call("kl_carry_done", "main", {{"slug", "brenmoor"}, {"ok", true}, {"result", nullptr}}).text(),
              "null");
    // A second report is still accepted and replaces the record, now with a count of 0.
    EXPECT_EQ(carry.on_disk()["brenmoor"].result["grants"], 0) << c.what;
  }
}

// Three levels surround the page's result in the file: the root object, the app's record and the
// object with "grants" and "page". A result of max_settings_depth - 3 levels therefore fills the
// limit exactly.
TEST(CarryCommands, AResultCarriedJsonCouldNotHoldIsRefusedAndTheOtherRecordsStay) {
  // The result lies three levels down in carried.json; read back at the next start past
  // the settings depth or size, the file would give no records at all.
  const int room = kl::max_settings_depth - 3;
  // {"t":""} is 8 bytes long, so size - 8 letters bring the dumped text to exactly size bytes.
  auto padded = [](std::size_t size) { return Json{{"t", std::string(size - 8, 'x')}}; };  // {"t":"…"}
  struct Case {
    const char* why;
    Json result;
    bool kept;
  } cases[] = {
      {"nested as deep as the file holds", Json::parse(kl::test::deeply_nested(room)), true},
      {"one level deeper", Json::parse(kl::test::deeply_nested(room + 1)), false},
      {"as long as a result may be", padded(kl::carried_result_max_bytes), true},
      {"one byte longer", padded(kl::carried_result_max_bytes + 1), false},
  };
  for (const auto& c : cases) {
    Carry carry;
    carry.disk.old_app("brenmoor");
    carry.disk.old_app("halvoric");
    carry.start();
    ASSERT_EQ(carry.call("kl_carry_plan", "main", Json::object()).json().size(), 2u);
    // Recorded first, so that there is a finished record to lose if the next result made the file
    // unreadable.
    ASSERT_EQ(carry.call("kl_carry_done", "main", {{"slug", "halvoric"}, {"ok", true}, {"result", 1}}).text(), "null");
    auto done = carry.call("kl_carry_done", "main", {{"slug", "brenmoor"}, {"ok", true}, {"result", c.result}});
    EXPECT_EQ(done.text(), c.kept ? "null" : "invalid: the result is too large or nested too deep") << c.why;
    auto records = carry.on_disk();
    EXPECT_TRUE(records["halvoric"].done) << c.why << ": the file is still read whole";
    // A refused report leaves the app not done.
    EXPECT_EQ(records["brenmoor"].done, c.kept) << c.why;
  }
}

TEST(CarryCommands, With999FileGrantsOnlyOneMoreIsAppended) {
  kl::GrantList current, older;
  for (int i = 0; i < 999; ++i) current.files.push_back("/home/p/f" + std::to_string(i));
  older.files = {"/home/p/new1", "/home/p/new2"};
  older.dirs = {"/home/p/d", "/home/p/d"};
  // Counts files and folders together. There is room for one file, as 999 + 1 = 1000, so new1 goes
  // in and new2 is dropped; the folder listed twice is added once. That makes 2.
  EXPECT_EQ(kl::merge_grants(current, older), 2u);
  EXPECT_EQ(current.files.size(), 1000u);
  EXPECT_EQ(current.files.back(), "/home/p/new1");
  EXPECT_EQ(current.dirs, std::vector<std::string>{"/home/p/d"});
}

}  // namespace
