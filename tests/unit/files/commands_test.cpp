// The file commands and panels through the real dispatcher and runtime, with a small
// stand-in for the platform whose panels answer what the test tells them to.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "files/commands.hpp"
#include "files/dialogs.hpp"
#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "support/temp_folder.hpp"

namespace kl {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;
using Paths = std::vector<std::string>;

// Stands in for the window system without an event loop or windows. Panels answer on the calling
// thread before file_dialog returns, so a test queues its answers before it sends the command.
class PanelApp : public platform::App {
 public:
  // Runs the work at once on the caller's thread; with no loop here, queued work would never run.
  void post(std::function<void()> work) override { work(); }
  bool on_event_loop() const override { return false; }
  Result<platform::Window*> create_window(platform::WindowOptions) override { return fail("no windows"); }
  platform::Window* window(std::string_view) override { return nullptr; }
  std::vector<platform::Window*> windows() override { return {}; }
  std::vector<platform::Monitor> monitors() const override { return {}; }
  std::optional<platform::Monitor> primary_monitor() const override { return std::nullopt; }
  void message_dialog(const platform::MessageDialog&, platform::MessageDialogDone done) override { done(false); }
  Status open_with_system(const std::string&) override { return ok_status(); }
  void quit() override {}

  // Answers at once what the test queued: paths (none: cancelled) or a panel failure.
  void file_dialog(const platform::FileDialog& dialog, platform::FileDialogDone done) override {
    // An empty list means cancelled, so a test that queues nothing gets a cancelled panel.
    Result<std::vector<std::string>> answer = std::vector<std::string>{};
    {
      // The lock ends with this block, before done is called. The mutex is not recursive, so a
      // callback that led to another panel would otherwise lock up.
      std::lock_guard lock(mu);
      shown.push_back(dialog);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    done(std::move(answer));
  }

  std::mutex mu;
  // Each panel's options are recorded before its answer is given, so a test that has its reply
  // finds them here.
  std::vector<platform::FileDialog> shown;
  // Used up from the front, one for each panel shown.
  std::deque<Result<std::vector<std::string>>> answers;
};

class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest()
      : runtime(1, 2), grants(Grants::load(tmp / "data/grants.json")), context{app, runtime, *grants}, table(runtime) {
    table.add(file_commands(context));
  }

  // Sends a command as the window "main" and waits up to 10 s for its answer. The checks are
  // EXPECT and not ASSERT because ASSERT returns without a value, which a function with a result
  // cannot do.
  RecordedReply call(std::string name, Payload payload, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [answer, reply] = recorded_answer();
    CommandCall c{std::move(name), "main", std::move(payload), {}, answer};
    for (auto& [k, v] : headers) c.headers.set(k, v);
    EXPECT_TRUE(table.dispatch(std::move(c)));
    EXPECT_TRUE(reply.wait_for(10000));
    return reply;
  }
  RecordedReply call_path(std::string name, const std::string& path) {
    return call(std::move(name), Json{{"path", path}});
  }
  // The payload is the file's content, so the path goes in a header. It is sent as given: a test
  // has to percent-encode a non-ASCII name itself.
  RecordedReply write(const std::string& header_path, Payload payload, std::string name = "kl_write_file") {
    return call(std::move(name), std::move(payload), {{"x-kl-path", header_path}});
  }

  // The order of these members matters, as they are built from top to bottom: grants needs the
  // folder, context needs app, runtime and grants, and table needs runtime. They are destroyed in
  // reverse, so the folder goes last.
  TempFolder tmp;
  PanelApp app;
  Runtime runtime;
  std::shared_ptr<Grants> grants;
  FileCommands context;
  CommandTable table;
};

using Kind = RecordedReply::Kind;

TEST_F(FileCommandsTest, WriteChecksHeaderThenBodyThenGrant) {
  std::string ungranted = tmp / "secret.txt";
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    Payload payload;
    std::string error;
  };
  // The rows with a wrong body name an ungranted path and still get "expected bytes", which shows
  // that the body is checked before the grant. A relative path and one with an encoded zero byte
  // pass the header check and are refused only at the grant.
  const Row rows[] = {
      {{}, Bytes{1, 2}, "missing path"},
      {{{"x-kl-path", "/tmp/\xc3\xa9"}}, Bytes{1}, "missing path"},  // raw non-ASCII
      {{{"x-kl-path", "/tmp/%zz"}}, Bytes{1}, "missing path"},
      {{{"x-kl-path", "/tmp/%ff"}}, Bytes{1}, "missing path"},  // decodes to non-UTF-8
      {{{"x-kl-path", ungranted}}, Json{{"nob64", "AA=="}}, "expected bytes"},
      {{{"x-kl-path", ungranted}}, Json("text"), "expected bytes"},
      {{{"x-kl-path", ungranted}}, Bytes{1}, std::string(not_allowed_text)},
      {{{"x-kl-path", ungranted}}, Json{{"b64", "AQ=="}}, std::string(not_allowed_text)},
      {{{"x-kl-path", "relative.txt"}}, Bytes{1}, std::string(not_allowed_text)},
      {{{"x-kl-path", "/tmp/a%00b"}}, Bytes{1}, std::string(not_allowed_text)},
  };
  // Both writing commands must give the same answers in the same order.
  for (const char* name : {"kl_write_file", "kl_create_file_exclusive"}) {
    for (const auto& r : rows) {
      auto reply = call(name, r.payload, r.headers);
      EXPECT_EQ(reply.kind(), Kind::error);
      EXPECT_EQ(reply.text(), r.error) << name << " " << (r.headers.empty() ? "" : r.headers[0].second);
    }
  }
  // None of the refused writes may have touched the disk on its way to the error.
  EXPECT_FALSE(std::filesystem::exists(ungranted));
}

TEST_F(FileCommandsTest, EveryPathCommandIsGated) {
  write_text(tmp / "other.txt", "x");
  for (const char* name : {"kl_read_file", "kl_remove_file", "kl_stat", "kl_list_dir"}) {
    auto reply = call_path(name, tmp / "other.txt");
    EXPECT_EQ(reply.text(), not_allowed_text) << name;
  }
  // The list above includes kl_remove_file, so the file's survival shows that the refusal came
  // before the removal.
  EXPECT_TRUE(std::filesystem::exists(tmp / "other.txt"));
  // A missing argument has an error of its own, which names the argument and the command, and is
  // not reported as a refused path.
  auto no_path = call("kl_read_file", Json::object());
  EXPECT_EQ(no_path.text(),
            "invalid args `path` for command `kl_read_file`: command kl_read_file missing required key path");
}

TEST_F(FileCommandsTest, TheRoadOfASavedDrawing) {
  std::string drawing = tmp / "work/plan.kl";
  // Nothing in this test creates the folder itself; the grant comes first and the first write goes
  // into a folder still to be made.
  grant_folder(*grants, (tmp / "work").string());

  auto written = write(drawing, Bytes{'v', '1'});
  // A write that succeeds has nothing to tell and answers JSON null.
  EXPECT_EQ(written.text(), "null");
  auto read = call_path("kl_read_file", drawing);
  ASSERT_EQ(read.kind(), Kind::bytes);
  EXPECT_EQ(read.bytes(), (Bytes{'v', '1'}));

  // A percent-encoded path with a blank and a non-ASCII name.
  auto encoded = write(tmp / "work/Plan%20%C3%A9.kl", Json{{"b64", "djI="}});
  EXPECT_EQ(encoded.text(), "null");
  // The body came as base64, where djI= is the two bytes "v2", and in the name %20 became a blank
  // and %C3%A9 became é.
  EXPECT_EQ(read_text(tmp / "work/Plan \xc3\xa9.kl"), "v2");

  auto lock = write(drawing + ".kllock", Bytes{'m', 'e'}, "kl_create_file_exclusive");
  EXPECT_EQ(lock.text(), "true");
  // A name already taken is an ordinary answer, false, and not an error, so a caller can tell a
  // held lock from a failed write.
  EXPECT_EQ(write(drawing + ".kllock", Bytes{}, "kl_create_file_exclusive").text(), "false");

  auto listed = call_path("kl_list_dir", tmp / "work");
  // Case is ignored in the order, so both names begin with "plan" and the next character decides:
  // the blank sorts before the dot.
  EXPECT_EQ(
      listed.text(),
      R"([{"name":"Plan é.kl","dir":false},{"name":"plan.kl","dir":false},{"name":"plan.kl.kllock","dir":false}])");
  auto st = call_path("kl_stat", drawing);
  EXPECT_EQ(st.json()["size"], 2);
  EXPECT_TRUE(st.json()["mtime"].is_number_float());
  // A folder has no file facts to give, and the answer is null and not an error.
  EXPECT_EQ(call_path("kl_stat", tmp / "work").text(), "null");

  // Removing the same lock twice gives true and then false: a file that is already gone is no
  // failure. A folder is refused with an error instead.
  EXPECT_EQ(call_path("kl_remove_file", drawing + ".kllock").text(), "true");
  EXPECT_EQ(call_path("kl_remove_file", drawing + ".kllock").text(), "false");
  EXPECT_EQ(call_path("kl_remove_file", tmp / "work").text(), "not_a_file: that is a folder");
  EXPECT_EQ(call_path("kl_read_file", tmp / "work/none").text(), "not_found: No such file or directory (os error 2)");
}

TEST_F(FileCommandsTest, LockFileBesideAGrantedFileOnly) {
  // A grant for one file reaches the lock file named after it, so plan.kl.kllock may be made, but
  // no other .kllock in the same folder. The drawing itself need not exist.
  grant_file(*grants, (tmp / "plan.kl").string());
  EXPECT_EQ(write(tmp / "plan.kl.kllock", Bytes{}, "kl_create_file_exclusive").text(), "true");
  EXPECT_EQ(write(tmp / "other.kllock", Bytes{}, "kl_create_file_exclusive").text(), not_allowed_text);
}

TEST_F(FileCommandsTest, TabletDocumentsAreRefused) {
  // Grants the document ab12, so the refusals that follow are about what is supported and not
  // about a missing grant.
  grants->change([](GrantList& l) { l.docs.push_back({"ab12", "u", "n", true}); });
  EXPECT_EQ(call_path("kl_remove_file", "kl-doc:/ab12/report").text(),
            "unsupported: removing is not available for tablet documents");
  EXPECT_EQ(write("kl-doc:/ab12/report", Bytes{}, "kl_create_file_exclusive").text(),
            "unsupported: exclusive create is not available for tablet documents");
  for (const char* name : {"kl_read_file", "kl_stat", "kl_list_dir"})
    EXPECT_EQ(call_path(name, "kl-doc:/ab12/report").text(),
              "unsupported: tablet documents are not available on the desktop")
        << name;
  EXPECT_EQ(write("kl-doc:/ab12/report", Bytes{}).text(),
            "unsupported: tablet documents are not available on the desktop");
  // No document ffff was granted, and that is found first: the answer is the refused grant, not
  // the unsupported text.
  EXPECT_EQ(write("kl-doc:/ffff/report", Bytes{}).text(), not_allowed_text);
}

TEST_F(FileCommandsTest, OpenPanelGrantsWhatWasChosen) {
  // The middle entry is an address and not a plain path. It is left out of the answer and of the
  // grants, while the two around it go through.
  app.answers.push_back(Paths{tmp / "a.pdf", "file:///remote/x", tmp / "set/Book.klsheets"});
  // A filter may be an object or a pair of name and extensions. Leading dots are dropped, so
  // "..3dm" becomes "3dm", and extensions with nothing left are skipped. The second filter loses
  // both of its own that way and vanishes whole.
  auto reply = call("kl_open_dialog", Json::parse(R"({"opts": {"multiple": true, "title": "Open a drawing",
      "filters": [{"name": "CAD", "extensions": ["..3dm", "dwg", "", "."]}, ["Nothing", [".", ""]]]}})"));
  EXPECT_EQ(reply.json(), Json::array({tmp / "a.pdf", tmp / "set/Book.klsheets"}));
  ASSERT_EQ(app.shown.size(), 1u);
  const auto& d = app.shown[0];
  EXPECT_EQ(d.kind, platform::FileDialog::Kind::open_multiple);
  EXPECT_EQ(d.title, "Open a drawing");
  EXPECT_EQ(d.parent, "main");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "CAD");
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"3dm", "dwg"}));
  // Each letter turns into a bracket of both its cases and digits stay, so 3dm gives *.3[dD][mM].
  EXPECT_EQ(d.filters[0].patterns, (std::vector<std::string>{"*.3[dD][mM]", "*.[dD][wW][gG]"}));
  for (const auto& p : reply.json()) EXPECT_TRUE(path_granted(*grants, p.get<std::string>()));
  // Opening Book.klsheets grants its neighbours in the folder too. The save panel, given a file of
  // the same name, grants the file alone.
  EXPECT_TRUE(path_granted(*grants, (tmp / "set/other.txt").string()));
  EXPECT_EQ(read_text(tmp / "data/grants.json").find("remote"), std::string::npos);
}

TEST_F(FileCommandsTest, OpenPanelDefaultsAndCancel) {
  // Without "multiple" the answer is still a list, here of one path.
  app.answers.push_back(Paths{tmp / "one.txt"});
  EXPECT_EQ(call("kl_open_dialog", Json{{"opts", Json::object()}}).json(), Json::array({tmp / "one.txt"}));
  EXPECT_EQ(app.shown[0].kind, platform::FileDialog::Kind::open);
  EXPECT_TRUE(app.shown[0].filters.empty());
  EXPECT_TRUE(app.shown[0].title.empty());

  // No answers are queued from here on, so each panel counts as cancelled. The answer is then null
  // and the grants must stay as they were.
  auto before = grants->snapshot();
  // Options may also come as a list, read by position. A list shorter than the four fields is
  // accepted, while one of five is refused.
  EXPECT_EQ(call("kl_open_dialog", Json::parse(R"({"opts": [false, [], null]})")).text(), "null");
  EXPECT_EQ(call("kl_open_folder_dialog", Json{{"opts", Json::object()}}).text(), "null");
  EXPECT_EQ(call("kl_save_dialog", Json{{"opts", Json::object()}}).text(), "null");
  EXPECT_EQ(grants->snapshot(), before);
}

TEST_F(FileCommandsTest, IllFormedOptionsShowNoPanel) {
  // Each reason follows the same opening, which names the argument and the command. A filter
  // written as a list needs exactly two elements, unlike the options themselves, which may be cut
  // short.
  const std::pair<Json, std::string> rows[] = {
      {Json::object(), "command kl_open_dialog missing required key opts"},
      {Json::parse(R"({"opts": "x"})"), "invalid type: string \"x\", expected struct DialogOpts"},
      {Json::parse(R"({"opts": {"multiple": 1}})"), "invalid type: integer `1`, expected a boolean"},
      {Json::parse(R"({"opts": {"filters": null}})"), "invalid type: null, expected a sequence"},
      {Json::parse(R"({"opts": {"filters": [{"name": "x"}]}})"), "missing field `extensions`"},
      {Json::parse(R"({"opts": {"filters": [["x"]]}})"), "invalid length 1, expected struct Filter with 2 elements"},
      {Json::parse(R"({"opts": {"title": 3}})"), "invalid type: integer `3`, expected a string"},
      {Json::parse(R"({"opts": [false, [], null, null, 1]})"),
       "invalid length 5, expected struct DialogOpts with 4 elements"},
  };
  for (const auto& [payload, reason] : rows) {
    auto reply = call("kl_open_dialog", payload);
    EXPECT_EQ(reply.text(), "invalid args `opts` for command `kl_open_dialog`: " + reason) << payload.dump();
  }
  // The options are read in full before any panel is shown, so a mistake in them never reaches the
  // user as a window.
  EXPECT_TRUE(app.shown.empty());
}

TEST_F(FileCommandsTest, SavePanelStartsOnlyInAGrantedFolder) {
  grant_folder(*grants, (tmp / "mine").string());
  struct Row {
    std::string default_path;
    std::string folder;
    std::string name;
  };
  // The folder reaches the panel only if it is granted; otherwise it is left empty and the file
  // name alone is kept. A path that ends in "/" or ".." has no file name, and then both stay
  // empty, even below the granted folder.
  const Row rows[] = {
      {tmp / "mine/plan.kl", tmp / "mine", "plan.kl"},
      {tmp / "theirs/plan.kl", "", "plan.kl"},
      {"plan.kl", "", "plan.kl"},
      {"", "", ""},
      {"/", "", ""},
      {tmp / "mine/..", "", ""},
  };
  for (const auto& r : rows) {
    // Emptied for each row, so the count of one and the entry at 0 belong to this row's panel.
    app.shown.clear();
    app.answers.push_back(Paths{});
    // "multiple" has no effect on a save panel, whose kind stays save.
    EXPECT_EQ(call("kl_save_dialog", Json{{"opts", {{"defaultPath", r.default_path}, {"multiple", true}}}}).text(),
              "null");
    ASSERT_EQ(app.shown.size(), 1u);
    EXPECT_EQ(app.shown[0].kind, platform::FileDialog::Kind::save);
    EXPECT_EQ(app.shown[0].folder, r.folder) << r.default_path;
    EXPECT_EQ(app.shown[0].file_name, r.name) << r.default_path;
  }
  app.answers.push_back(Paths{tmp / "out/Book.klsheets"});
  // The save panel answers with one string, where the open panel answers with a list.
  EXPECT_EQ(call("kl_save_dialog", Json{{"opts", Json::object()}}).json(), (tmp / "out/Book.klsheets").string());
  EXPECT_TRUE(path_granted(*grants, (tmp / "out/Book.klsheets").string()));
  EXPECT_FALSE(path_granted(*grants, (tmp / "out/other").string()));  // the file alone
}

TEST_F(FileCommandsTest, FolderPanelIgnoresFiltersAndGrantsTheFolder) {
  app.answers.push_back(Paths{tmp / "project"});
  // The filters and "multiple" are dropped for a folder panel. The default path is not granted, so
  // the panel starts without a folder.
  auto reply = call("kl_open_folder_dialog", Json::parse(R"({"opts": {"filters": [{"name": "x", "extensions": ["a"]}],
      "defaultPath": "/etc/x", "multiple": true}})"));
  EXPECT_EQ(reply.json(), (tmp / "project").string());
  EXPECT_TRUE(app.shown[0].filters.empty());
  EXPECT_EQ(app.shown[0].folder, "");
  EXPECT_EQ(app.shown[0].kind, platform::FileDialog::Kind::folder);
  // A folder's grant reaches to any depth, also to paths that do not exist yet, and the write
  // below makes use of it.
  EXPECT_TRUE(path_granted(*grants, (tmp / "project/deep/file").string()));
  EXPECT_EQ(write(tmp / "project/deep/file", Bytes{'x'}).text(), "null");
}

TEST_F(FileCommandsTest, APanelThatFailsAnswersItsReason) {
  auto before = grants->snapshot();
  for (const char* name : {"kl_open_dialog", "kl_save_dialog", "kl_open_folder_dialog"}) {
    // A panel that fails is not a cancelled one: its reason comes back word for word as an error,
    // where cancelling gives null.
    app.answers.push_back(fail("no panel: the display is gone"));
    auto reply = call(name, Json{{"opts", Json::object()}});
    EXPECT_EQ(reply.kind(), Kind::error) << name;
    EXPECT_EQ(reply.text(), "no panel: the display is gone") << name;
  }
  EXPECT_EQ(grants->snapshot(), before);
}

TEST(OptionalPathJson, EscapesAndNull) {
  EXPECT_EQ(optional_path_json(std::nullopt), "null");
  EXPECT_EQ(optional_path_json("/a/\"b\"\\c"), R"("/a/\"b\"\\c")");
  // The byte ff is not valid UTF-8 and is replaced by U+FFFD, the bytes ef bf bd, so the answer
  // stays valid JSON.
  EXPECT_EQ(optional_path_json("/a/\xff"), "\"/a/\xef\xbf\xbd\"");
}

// Writes take their body where it lies (the platform's memory, no copy of their own);
// every other file command gets a copy. The body is held until the command is done.
TEST_F(FileCommandsTest, WritesTakeTheirBodyInPlace) {
  for (const char* name : {"kl_write_file", "kl_create_file_exclusive"}) EXPECT_TRUE(table.body_in_place(name)) << name;
  for (const char* name : {"kl_read_file", "kl_remove_file", "kl_stat", "kl_list_dir"})
    EXPECT_FALSE(table.body_in_place(name)) << name;
  // A name the table does not know answers false and does not fail.
  EXPECT_FALSE(table.body_in_place("kl_no_such_command"));

  grant_folder(*grants, (tmp / "work").string());
  // At the inline limit of a call, one past it, and a large body.
  for (std::size_t size : {std::size_t(64 * 1024), std::size_t(64 * 1024 + 1), std::size_t(64) << 20}) {
    SCOPED_TRACE(size);
    Bytes memory(size);
    // The values run 7, 38, 69 and so on, modulo 256. As 31 is odd, 256 bytes in a row all differ,
    // so a shifted or partly filled copy shows up.
    for (std::size_t i = 0; i < size; ++i) memory[i] = std::uint8_t(i * 31 + 7);
    // Plays the owner of the memory: the body view keeps it alive, and the weak pointer tells when
    // the last holder has let go.
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    const std::string path = tmp / ("work/" + std::to_string(size) + ".bin");
    // The move gives up the test's own reference. If it were kept, held could never expire.
    auto written = write(path, BodyView(memory, std::move(hold)));
    EXPECT_EQ(written.text(), "null");
    EXPECT_EQ(read_whole_file(path, size, "").value(), memory);
    // The reply may arrive shortly before the command drops its body, so the test allows about a
    // second for that.
    for (int i = 0; i < 1000 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.expired()) << "the body was still held after the command";
  }
}

// A sink that offers memory of its own for raw answers, as the ring offers its pool.
class PlaceSink final : public ReplySink {
 public:
  // Shared by the sink and the test, because the sink belongs to the answer and may be gone when
  // the test looks. The mutex is needed as the answer can come from another thread.
  struct Seen {
    std::mutex m;
    bool placed = false;
    Bytes bytes;
    std::string text;
  };
  explicit PlaceSink(std::shared_ptr<Seen> seen, bool room) : seen_(std::move(seen)), room_(room) {}
  // JSON and errors both land in text, so for a raw read any text at all means that it went wrong.
  void json_text(std::string text) override { put(false, {}, std::move(text)); }
  void error(std::string text) override { put(false, {}, std::move(text)); }
  void bytes(Bytes bytes) override { put(false, std::move(bytes), {}); }
  // A null place says that there is no room, and the content must then come through bytes instead.
  std::unique_ptr<AnswerRoom::Place> place(std::uint64_t size) override {
    if (!room_) return nullptr;
    return std::make_unique<Memory>(size);
  }
  void placed(std::unique_ptr<AnswerRoom::Place> place) override {
    // The reader has already filled the place, which dies when this method returns, so the content
    // is copied out first.
    auto b = place->bytes();
    put(true, Bytes(b.begin(), b.end()), {});
  }

 private:
  struct Memory final : AnswerRoom::Place {
    explicit Memory(std::size_t size) : bytes_(size) {}
    std::span<std::uint8_t> bytes() override { return bytes_; }
    Bytes bytes_;
  };
  // Sets all three fields under one lock, so the waiting test never sees half an answer.
  void put(bool placed, Bytes bytes, std::string text) {
    std::lock_guard lock(seen_->m);
    seen_->placed = placed;
    seen_->bytes = std::move(bytes);
    seen_->text = std::move(text);
  }
  std::shared_ptr<Seen> seen_;
  bool room_;
};

// A read goes into the memory the answer's road offers when it has room there, and into
// a fresh buffer when it has none; the page gets the same bytes either way.
TEST_F(FileCommandsTest, ReadsGoIntoTheAnswersRoom) {
  grant_folder(*grants, (tmp / "work").string());
  const std::string path = tmp / "work/read.bin";
  Bytes content(std::size_t(3) << 20);
  // The factor is odd, so 256 neighbouring bytes all differ and a misplaced block would be
  // noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = std::uint8_t(i * 7 + 1);
  ASSERT_TRUE(write_file_atomically(path, content));
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room offered" : "no room offered");
    auto seen = std::make_shared<PlaceSink::Seen>();
    {
      // Built by hand and not through call, because the answer has to end in the test's own sink.
      CommandCall c{"kl_read_file",
                    "main",
                    Json{{"path", path}},
                    {},
                    std::make_shared<Answer>(std::make_unique<PlaceSink>(seen, room))};
      ASSERT_TRUE(table.dispatch(std::move(c)));
    }
    // Waits about 10 s at most. The content is not empty, so either field being filled means that
    // the answer is there. The lock is released before each sleep, or the sink could hardly get
    // in.
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(seen->m);
        if (!seen->bytes.empty() || !seen->text.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->text, "");
    // Checks the way taken and not just the content: offered room must be used, and without room
    // the answer must come as a plain buffer.
    EXPECT_EQ(seen->placed, room);
    EXPECT_TRUE(seen->bytes == content);
  }
}

}  // namespace
}  // namespace kl
