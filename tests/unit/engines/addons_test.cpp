// Add-on engines, "Open in" viewers and the Bambu Connect hand-off through the dispatcher,
// on the platform double (its panels answer as scripted), with real programs on a PATH of
// the test's own.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/addons.hpp"
#include "engines/engine_table.hpp"
#include "engines/engine_test_helpers.hpp"
#include "engines/engines_conf.hpp"
#include "engines/jobs.hpp"
#include "engines/open_in.hpp"
#include "support/job_package.hpp"
#include "support/raw_call.hpp"
#include "support/shell_fixture.hpp"

namespace {

using kl::test::executable;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kltest::job_package;

// Folds the result into one string, so accepted and refused declarations fit the same table. The
// text must be valid JSON, since a parse error would throw before the check is reached.
std::string declaration_error(const std::string& json) {
  auto d = kl::check_addon_declaration(kl::Json::parse(json));
  return d ? "ok" : d.error();
}

// Each of the three tables varies one field, programs, script or arguments, while the others stay
// valid, so the error text can be put down to that field.
TEST(AddonDeclaration, EveryRule) {
  auto with = [](const std::string& programs) {
    return R"({"addon":"studio-render","script":"engine/render.py","args":["{script}"],"programs":)" + programs + "}";
  };
  // The name comes back as it was declared, though it is compared without regard to case: "Bash"
  // is refused as "Bash".
  auto denied = [](const std::string& name) {
    return "denied_program: " + name + " is a program an add-on may not run";
  };
  // An empty list and a list of five names get the same answer as a name with a dot in it. The
  // bare "[]" is no object and so has no id, which is the first thing checked.
  struct Case {
    std::string json, answer;
  } cases[] = {
      {with(R"(["render"])"), "ok"},
      {"[]", "invalid: the add-on's id is not an id"},
      {R"({"addon":"Studio","programs":["render"],"script":"engine/x.py","args":["{script}"]})",
       "invalid: the add-on's id is not an id"},
      {with("[]"), "invalid: the program names are not plain names"},
      {with(R"(["a","b","c","d","e"])"), "invalid: the program names are not plain names"},
      {with(R"(["render.exe"])"), "invalid: the program names are not plain names"},
      {with(R"(["render","Bash"])"), denied("Bash")},
      // Linux's own runners, openers and shells by another name.
      {with(R"(["xdg-open"])"), denied("xdg-open")},
      {with(R"(["PKEXEC"])"), denied("PKEXEC")},
      {with(R"(["gio"])"), denied("gio")},
      {with(R"(["gnome-open"])"), denied("gnome-open")},
      {with(R"(["kde-open"])"), denied("kde-open")},
      {with(R"(["busybox"])"), denied("busybox")},
      {with(R"(["setsid"])"), denied("setsid")},
      {with(R"(["nohup"])"), denied("nohup")},
      {with(R"(["timeout"])"), denied("timeout")},
      {with(R"(["systemd-run"])"), denied("systemd-run")},
      {with(R"(["flatpak-spawn"])"), denied("flatpak-spawn")},
  };
  for (const auto& c : cases) EXPECT_EQ(declaration_error(c.json), c.answer) << c.json;

  const std::string script_error = "invalid: the script must be a file under engine/ in the add-on";
  struct Script {
    std::string script, answer;
  } scripts[] = {
      {"engine/x.py", "ok"},
      {"engine/a/b/render.py", "ok"},
      {"engine/", script_error},
      {"Engine/x.py", script_error},
      {"engine/../x.py", script_error},
      {"engine/a/b/c/x.py", script_error},
      {"engine/" + std::string(114, 'x'), script_error},  // 121 bytes
      {"engine/" + std::string(113, 'x'), "ok"},          // 120 bytes
  };
  for (const auto& c : scripts)
    EXPECT_EQ(declaration_error(R"({"addon":"ab","programs":["render"],"args":["{script}"],"script":)" +
                                kl::Json(c.script).dump() + "}"),
              c.answer)
        << c.script;

  auto refused = [](const std::string& shown) {
    return "invalid: the argument " + shown + " is not a placeholder or a plain word";
  };
  // An option with a value passes, but -c, -E, --EVAL=1 and -encodedCommand do not, whatever their
  // case. A placeholder must be the whole argument, so "x{width}" is neither a placeholder nor a
  // plain word.
  struct Arg {
    std::string arg, answer;
  } args[] = {
      {"--samples=64", "ok"},
      {"-c", refused(R"("-c")")},
      {"-E", refused(R"("-E")")},
      {"--EVAL=1", refused(R"("--EVAL=1")")},
      {"-encodedCommand", refused(R"("-encodedCommand")")},
      {"---x", refused(R"("---x")")},
      {"two words", refused(R"("two words")")},
      {"/tmp/x", refused(R"("/tmp/x")")},
      {std::string(43, 'w'), refused("\"" + std::string(43, 'w') + "\"")},
      {"say\"hi\"\\\n\x07", refused(R"("say\"hi\"\\\n\u{7}")")},
      {"x{width}", refused(R"("x{width}")")},
  };
  // Every row also passes "{script}", so none can fail for its absence instead of for the argument
  // under test. The argument goes through the JSON writer because some rows hold quotes, a
  // backslash and control characters.
  for (const auto& c : args)
    EXPECT_EQ(declaration_error(R"({"addon":"ab","programs":["render"],"script":"engine/x.py","args":["{script}",)" +
                                kl::Json(c.arg).dump() + "]}"),
              c.answer)
        << c.arg;
  // "{out}" is a valid placeholder by itself, which leaves the missing script as the only fault.
  EXPECT_EQ(declaration_error(R"({"addon":"ab","programs":["render"],"script":"engine/x.py","args":["{out}"]})"),
            "invalid: the arguments must pass {script}");
  // All seventeen arguments are valid, so only their number can be refused.
  EXPECT_EQ(declaration_error(R"({"addon":"ab","programs":["render"],"script":"engine/x.py","args":)" +
                              kl::Json(std::vector<std::string>(17, "{script}")).dump() + "}"),
            "invalid: too many arguments");
}

TEST(AddonDeclaration, ExpandedArguments) {
  kl::RenderSettings s;
  // Three different values, so that a mixed-up width, height or sample count would show in the
  // expanded list.
  s.width = 640, s.height = 480, s.samples = 16;
  // Placeholders are replaced only as whole arguments, and "x{width}" comes out unchanged. Paths
  // are joined to the job folder given as "/j", which does not have to exist for this.
  EXPECT_EQ(kl::expand_addon_args({"{script}", "--quality=high", "{out}", "{width}", "x{width}", "{height}",
                                   "{samples}", "{job}", "{manifest}"},
                                  "/j", "engine/r.py", s),
            (std::vector<std::string>{"/j/engine/r.py", "--quality=high", "/j/out", "640", "x{width}", "480", "16",
                                      "/j/kl-engine-job.json", "/j/korvelin-render.json"}));
}

TEST(AddonDeclaration, DisplayNames) {
  // The declaration's id is what is shown when the name is missing or is not a string.
  kl::AddonDeclaration d{"studio-render", {"render"}, "engine/r.py", {"{script}"}};
  struct Case {
    kl::Json value;
    std::string shown;
  } cases[] = {
      {kl::Json::object(), "studio-render"},
      {{{"name", 5}}, "studio-render"},
      {{{"name", std::string(80, 'n')}}, std::string(60, 'n')},
      // Control characters dropped; quotes too, so the name cannot end the question's quotes.
      {{{"name", "Line\nbreak\x07 \"quoted\" caf\xc3\xa9"}}, "Linebreak quoted caf\xc3\xa9"},
  };
  // A name of 80 letters is cut to 60. Dropped characters leave no blank behind, so "Line",
  // newline, "break" closes up to "Linebreak", while real blanks stay.
  for (const auto& c : cases) EXPECT_EQ(kl::addon_display_name(c.value, d), c.shown) << c.value.dump();
}

// The shell with a PATH of the test's own: a relative folder, "path1", "path2", then the
// system's folders for the programs' own tools.
struct AddonShell : kltest::ShellWorld {
  // Built from `dir`, which belongs to the base and so exists before this member. The variable is
  // changed for the whole process and lasts as long as the fixture.
  kl::test::ScopedEnv path{
      "PATH", "relative-bin:" + (dir / "path1").string() + ":" + (dir / "path2").string() + ":/usr/bin:/bin"};
  AddonShell() { minimal_states(false); }

  // A call whose answer may wait for a panel: the event loop is drained until it comes.
  kl::RecordedReply call_raw(const std::string& name, const std::string& header, const std::string& value,
                             kl::Payload body) {
    kl::CommandCall c;
    c.name = name;
    c.window = "app-halvoric-1";
    c.payload = std::move(body);
    // Percent-encoded because the value is JSON with quotes and possibly other characters that do
    // not belong in a header.
    c.headers.set(header, kl::percent_encode(value));
    // The two are ends of one exchange: `answer` goes into the call, `reply` stays here and shows
    // what was sent to it.
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    EXPECT_TRUE(shell.commands->dispatch(std::move(c)));
    // Waits up to 60 seconds in steps of 10 ms. The loop is drained on this thread between the
    // waits; blocking on the reply alone would leave a scripted panel's answer undelivered.
    for (int i = 0; i < 6000 && !reply.wait_for(10); ++i) app.drain();
    return reply;
  }
  std::string addon(const std::string& name, const std::string& declaration, kl::Payload body) {
    return answer(call_raw(name, "x-kl-engine", declaration, std::move(body)));
  }
  // The prefix keeps an error from being mistaken for a successful answer with the same text.
  std::string answer(const kl::RecordedReply& r) {
    return r.kind() == kl::RecordedReply::Kind::error ? "error " + r.text() : r.text();
  }
  std::string conf() {
    auto path = *kl::data_path("engines.conf");
    // A missing file reads as "(none)", so a test can tell that nothing was written from an empty
    // file.
    return fs::exists(path) ? kl::test::read_text(path) : "(none)";
  }
  std::vector<std::string> job_folders() {
    auto root = *kl::data_path("engine-jobs");
    return fs::exists(root) ? kl::test::names_in(root) : std::vector<std::string>{};
  }
};

// The name holds quotes and a newline, so the consent question has to show it as Studio RenderPro.
// The settings give the job file a width and height that the fake program looks for.
const std::string declared =
    R"({"addon":"studio-render","name":"Studio \"Render\"\nPro","programs":["render","Render2"],"script":"engine/render.py","args":["{script}","{out}","--fast"],"settings":{"width":64,"height":32}})";

TEST(AddonPrograms, WhereTheProgramIsFound) {
  AddonShell w;
  kl::AddonDeclaration d{"studio-render", {"render", "render2"}, "engine/r.py", {"{script}"}};
  EXPECT_FALSE(kl::find_addon_program(d));
  // A relative PATH folder would name a folder below wherever the shell stands.
  auto here = fs::current_path();
  // The working folder becomes the parent of relative-bin. If relative PATH entries were followed,
  // "render" would now be found, so the failed search below proves they are skipped.
  fs::current_path(w.dir.path());
  executable(w.dir, "relative-bin/render", "");
  EXPECT_FALSE(kl::find_addon_program(d));
  // "render" is still nowhere, so the search goes on to the second declared program, and past
  // path1, which has no such file.
  auto second = executable(w.dir, "path2/render2", "");
  EXPECT_EQ(kl::find_addon_program(d)->path, second.string());
  EXPECT_EQ(kl::find_addon_program(d)->name, "render2");
  // A remembered file whose stem is the program's, whatever its case and extension.
  auto picked = executable(w.dir, "opt/r/Render.BIN", "");
  // The key joins the add-on's id and the program's name, so a file picked for one add-on is not
  // remembered for another.
  ASSERT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c["program:studio-render:render"] = picked.string(); }));
  EXPECT_EQ(kl::find_addon_program(d)->path, picked.string());
  // The name is the declared spelling, not that of the file, which is Render.BIN.
  EXPECT_EQ(kl::find_addon_program(d)->name, "render");
  // Deleted: the PATH search runs for that program, then for the next.
  fs::remove(picked);
  EXPECT_EQ(kl::find_addon_program(d)->path, second.string());
  // Both programs are now in path2. The order of the declaration decides, so "render" comes before
  // "render2".
  auto first = executable(w.dir, "path2/render", "");
  EXPECT_EQ(kl::find_addon_program(d)->path, first.string());
  // The working folder belongs to the whole process. Left inside the temporary folder, it would
  // affect the tests that run after this one.
  fs::current_path(here);
}

TEST(AddonCommands, FindAndPick) {
  AddonShell w;
  auto find = [&] { return w.addon("kl_engine_addon_find", declared, kl::Json::object()); };
  EXPECT_EQ(find(), R"({"allowed":false,"found":false,"program":null})");
  // A header that is not JSON gets this same text from the open command too.
  EXPECT_EQ(w.addon("kl_engine_addon_find", "{", kl::Json::object()), "error invalid: missing job");
  // The extension is ignored: the stem Render2 is a declared name.
  auto program = executable(w.dir, "picked/Render2.exe", "");
  // Only the last extension is taken off, which leaves "render.exe" and so no declared name.
  executable(w.dir, "picked/render.exe.bak", "");
  // The stem would match, but this is a folder and not a file, so it counts as not there.
  fs::create_directories(w.dir / "picked/render.app");
  struct Case {
    std::vector<std::string> chosen;
    std::string answer;
  } cases[] = {
      {{(w.dir / "picked/render.exe.bak").string()},
       "error not_this_program: that file is not one of the programs this add-on named"},
      {{(w.dir / "picked/render.app").string()}, "error not_found: that file is not there"},
      {{}, "null"},
      {{program.string()}, "\"Render2\""},
  };
  // The accepted file comes last. The single line in the conf after the loop therefore shows that
  // the refused picks and the cancelled one, answered with null, stored nothing.
  for (const auto& c : cases) {
    w.app.dialog_answer = c.chosen;
    EXPECT_EQ(w.addon("kl_engine_addon_pick", declared, kl::Json::object()), c.answer);
    EXPECT_EQ(w.app.dialogs.back().title, "Find the program");
    EXPECT_EQ(w.app.dialogs.back().parent, "app-halvoric-1");
  }
  EXPECT_EQ(w.conf(), "program:studio-render:Render2\t" + program.string() + "\n");
  EXPECT_EQ(find(), R"({"allowed":false,"found":true,"program":"Render2"})");
  // A start stores the word "allowed" here; find accepts "yes" as well, so it does not insist on
  // that one word. The key includes the program, so consent is given for each program separately.
  ASSERT_TRUE(kl::save_engines_conf([](kl::EnginesConf& c) { c["allow:studio-render:Render2"] = "yes"; }));
  EXPECT_EQ(find(), R"({"allowed":true,"found":true,"program":"Render2"})");
}

TEST(AddonCommands, ConsentThenAJobThatRendersAFrame) {
  AddonShell w;
  // The fake program checks its own surroundings: exit 9 if the arguments are not the expanded
  // ones, exit 8 if the job file lacks the declared size. Either would end the job without a
  // frame. The last line it prints names the file that becomes the result.
  executable(w.dir, "path1/render", R"(
[ "$#" = 3 ] && [ "$1" = "$PWD/engine/render.py" ] && [ "$2" = "$PWD/out" ] && [ "$3" = --fast ] || exit 9
grep -q '"width":64,"height":32' kl-engine-job.json || exit 8
echo "Fra:1 | Sample 1/2"; echo "Fra:1 | Sample 2/2"
printf 'frame bytes' > out/frame.png
echo KLRESULT out/frame.png
)");
  const std::string good = job_package({{"korvelin-render.json", "{}"}, {"engine/render.py", "print()"}});
  auto start = [&](const kl::Payload& body) { return w.addon("kl_engine_addon_start", declared, body); };
  // Refused before any search or panel.
  EXPECT_EQ(start(kl::Json::object()), "error invalid: expected the package");
  EXPECT_TRUE(w.app.shown_messages().empty());

  w.app.script_messages({false});
  // The whole chain up to the question works here, with a program found and a complete package, so
  // the refusal can only come from the panel's answer.
  EXPECT_EQ(start(kl::to_bytes(good)), "error not_allowed: you did not allow this add-on to run that program");
  auto shown = w.app.shown_messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Run a program for an add-on?");
  EXPECT_EQ(shown[0].message,
            "The add-on \"Studio RenderPro\" wants to run the program \"render\" on this computer, with a script that "
            "comes with the add-on.\n\nA script can do anything the program can. Only allow this for an add-on you "
            "trust.");
  EXPECT_EQ(shown[0].named, (std::vector<std::string>{"Allow", "Don't allow"}));
  EXPECT_EQ(shown[0].parent, "app-halvoric-1");
  // A refusal is not stored, which is why the next start asks again.
  EXPECT_EQ(w.conf(), "(none)");

  // Asked again; allowed, and remembered before the package is even read.
  w.app.script_messages({true});
  // The package lacks the script, yet the consent line is in the conf afterwards: the answer is
  // saved first and survives a start that fails.
  EXPECT_EQ(start(kl::to_bytes(job_package({{"korvelin-render.json", "{}"}}))),
            "error no_script: the package does not hold the add-on's script");
  EXPECT_EQ(w.app.shown_messages().size(), 2u);
  EXPECT_EQ(w.conf(), "allow:studio-render:render\tallowed\n");
  EXPECT_EQ(start(kl::to_bytes(job_package({{"engine/render.py", "print()"}}))),
            "error no_manifest: the package has no manifest");
  // Starts refused for a bad package leave no job folder behind.
  EXPECT_TRUE(w.job_folders().empty());

  // The first job number. The refused starts before it used none up.
  EXPECT_EQ(start(kl::to_bytes(good)), "1");
  EXPECT_EQ(w.app.shown_messages().size(), 2u);  // remembered: nothing asked
  auto job = w.shell.jobs->find_job(1);
  for (int i = 0; i < 6000 && job->status().state == kl::JobState::running; ++i) std::this_thread::sleep_for(10ms);
  // The sample lines the program printed drove the progress and are not in the log, which is empty
  // for this job.
  EXPECT_EQ(w.answer(w.call("kl_engine_status", "main", {{"job", 1u}})),
            R"({"state":"done","progress":1.0,"error":"","log":[]})");
  // The answer is the content of the file named on the KLRESULT line, as raw bytes and not as
  // JSON.
  auto result = w.call("kl_engine_result", "main", {{"job", 1u}});
  ASSERT_EQ(result.kind(), kl::RecordedReply::Kind::bytes) << result.text();
  auto bytes = result.bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "frame bytes");
}

// Fifty starts ask at once on a blocking pool of two threads, and nobody answers: every
// panel is open, and the pool still serves other calls. Answered in an order of their
// own, each answer reaches the start that asked it and no other.
TEST(AddonCommands, OpenConsentPanelsHoldNoThreadAndEachAnswerReachesItsOwnStart) {
  AddonShell w;
  executable(w.dir, "path1/render", "exit 0\n");
  // No script in it: an allowed start ends at that check, after its consent was saved.
  const std::string package = job_package({{"korvelin-render.json", "{}"}});
  // Panels are now kept open until `answer_held` is called with their index.
  w.app.hold_messages = true;
  constexpr std::size_t starts = 50;
  std::vector<kl::RecordedReply> replies;
  for (std::size_t i = 0; i < starts; ++i) {
    // Every start declares an id of its own. The id appears in the question, which ties a panel to
    // its start, and in the conf key, so one consent cannot cover another start.
    const std::string declaration = R"({"addon":"addon-)" + std::to_string(i) +
                                    R"(","programs":["render"],"script":"engine/render.py","args":["{script}"]})";
    kl::CommandCall c;
    c.name = "kl_engine_addon_start";
    c.window = "app-halvoric-1";
    c.payload = kl::to_bytes(package);
    c.headers.set("x-kl-engine", kl::percent_encode(declaration));
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    // Dispatched directly instead of through `call_raw`, which would wait for the reply of the
    // first start and never reach the second.
    ASSERT_TRUE(w.shell.commands->dispatch(std::move(c)));
    replies.push_back(reply);
  }
  for (int i = 0; i < 6000 && w.app.held_messages().size() < starts; ++i) std::this_thread::sleep_for(10ms);
  const auto panels = w.app.held_messages();
  // With two threads in the pool, a start that kept its thread while waiting would leave only two
  // panels open here.
  ASSERT_EQ(panels.size(), starts) << "a start waits for its panel on a pool thread";
  // Asked while all fifty panels are open. It can only be answered if a pool thread is free.
  auto other = w.call("kl_engine_list", "main");
  EXPECT_EQ(other.kind(), kl::RecordedReply::Kind::json) << "the blocking pool is held by the open panels";

  // Panels need not open in the order of the starts, so the start's number is read from the
  // question. The search text, quote included, is 7 characters long, and the number ends at the
  // closing quote.
  auto start_of = [](const kl::platform::MessageDialog& panel) {
    auto at = panel.message.find("\"addon-");
    return std::size_t(std::stoul(panel.message.substr(at + 7)));
  };
  std::set<std::size_t> unanswered;
  for (std::size_t i = 0; i < starts; ++i) unanswered.insert(i);
  for (std::size_t k = 0; k < starts; ++k) {
    // 17 and 50 have no common factor, so the steps 0, 17, 34, 1, 18 and so on reach every panel
    // exactly once.
    const std::size_t panel = (k * 17) % starts;  // every seventeenth, round and round
    const std::size_t start = start_of(panels[panel]);
    // Even starts are allowed and odd ones refused, so an answer that went to the wrong start can
    // show up as the wrong error text.
    const bool allow = start % 2 == 0;
    w.app.answer_held(panel, allow);
    for (int i = 0; i < 6000 && !replies[start].wait_for(10); ++i) w.app.drain();
    EXPECT_EQ(w.answer(replies[start]), allow ? "error no_script: the package does not hold the add-on's script"
                                              : "error not_allowed: you did not allow this add-on to run that program")
        << "start " << start;
    unanswered.erase(start);
    // Checked after every single answer: a start whose panel is still open must not have received
    // anything.
    for (std::size_t other_start : unanswered)
      EXPECT_EQ(replies[other_start].kind(), kl::RecordedReply::Kind::none) << "start " << other_start;
  }
  std::set<std::string> remembered, allowed;
  std::istringstream conf(w.conf());
  for (std::string line; std::getline(conf, line);) remembered.insert(line);
  // Only the 25 even starts may have a line. Sets are compared because the lines' order in the
  // file is not part of the rule.
  for (std::size_t i = 0; i < starts; i += 2) allowed.insert("allow:addon-" + std::to_string(i) + ":render\tallowed");
  EXPECT_EQ(remembered, allowed);
}

// --- Open in ---------------------------------------------------------------------------

struct OpenShell : AddonShell {
  // The request travels in its own header, while the body carries the package.
  std::string open(const std::string& request, kl::Payload body) {
    return answer(call_raw("kl_engine_open", "x-kl-open", request, std::move(body)));
  }
  fs::path handoff() { return dir / "home/Documents/Korvelin hand-off"; }
};

TEST(OpenIn, UsdviewIsStartedInTheHandOffFolderAndReaped) {
  OpenShell w;
  EXPECT_EQ(w.call("kl_engine_open_list", "main").text(),
            R"([{"id":"usdview","name":"usdview","found":false,"version":"","reads":["usd"]},)"
            R"({"id":"system","name":"The system's own program","found":true,"version":"","reads":["usd","glb"]}])");
  const std::string scene = job_package({{"korvelin-render.json", "{}"}, {"scene.usda", "a"}, {"scene.usdc", "c"}});
  // Refused while no usdview is on the PATH, although the package and the request are good. The
  // same request succeeds once the program exists.
  EXPECT_EQ(w.open(R"({"program":"usdview","kind":"usd","name":"Hall"})", kl::to_bytes(scene)),
            "error not_found: usdview is not on this computer");
  auto record = w.dir / "usdview-runs";
  // Each run adds one line with its process id, working folder, argument count and first argument,
  // which is all the checks below need.
  executable(w.dir, "path2/usdview", "echo \"$$ $PWD $#:$1\" >> '" + record.string() + "'\n");
  EXPECT_TRUE(w.call("kl_engine_open_list", "main").json()[0]["found"]);
  auto folder = [&](const char* name) { return kl::Json((w.handoff() / name).string()).dump(); };
  // A name already taken gets -2, then -3, and an empty name becomes "scene". The kind is compared
  // exactly, so "USD" is refused, and a scene file inside a subfolder of the package does not
  // count.
  struct Case {
    std::string request, body, answer;
  } cases[] = {
      {R"({"program":"usdview","kind":"usd","name":"Hall"})", scene, folder("Hall")},
      {R"({"program":"usdview","kind":"usd","name":"Hall"})", scene, folder("Hall-2")},
      {R"({"program":"usdview","kind":"usd","name":"Hall"})", scene, folder("Hall-3")},
      {R"({"program":"usdview","kind":"usd","name":""})", scene, folder("scene")},
      {R"({"program":"usdview","kind":"USD"})", scene, "error invalid: usdview does not read USD files"},
      {R"({"program":"usdview","kind":"glb"})", scene, "error invalid: usdview does not read glb files"},
      {R"({"program":"usdview","kind":"usd"})", job_package({{"korvelin-render.json", "{}"}, {"a/scene.usdc", "c"}}),
       "error no_file: the package has no usd file"},
      {"null", scene, "error unknown_engine: no such program"},
      {"{", scene, "error invalid: missing job"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.open(c.request, kl::to_bytes(c.body)), c.answer) << c.request;
  EXPECT_EQ(w.open(R"({"program":"usdview","kind":"usd"})", kl::Json::object()), "error invalid: expected the package");
  // Four viewers, each in its own folder on the scene (scene.usdc before scene.usda).
  std::vector<std::string> runs;
  // The viewers run on after the command has answered, so the record is read afresh until four
  // lines are there. The old lines are cleared on each round, or they would be counted twice.
  for (int i = 0; i < 60000 && runs.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    runs.clear();
    std::istringstream lines(kl::test::read_text(record));
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
  }
  // Four requests were accepted, so a fifth line would mean that a refused one had started a
  // viewer.
  ASSERT_EQ(runs.size(), 4u);
  std::set<std::string> seen;
  std::vector<std::string> pids;
  for (const auto& run : runs) {
    // The folder's path contains a blank itself, so the line is cut at the first blank and at "
    // 1:". From "12 /d/Korvelin hand-off/Hall 1:/d/Korvelin hand-off/Hall/scene.usdc" this takes
    // "12" and the path up to "Hall". Finding " 1:" also means exactly one argument was passed.
    std::size_t blank = run.find(' '), args = run.find(" 1:");
    pids.push_back("/proc/" + run.substr(0, blank));
    std::string where = run.substr(blank + 1, args - blank - 1);
    EXPECT_EQ(run.substr(args + 3), where + "/scene.usdc");
    seen.insert(fs::path(where).filename().string());
  }
  // Reaped: no zombie is left under their ids once they ended.
  auto left = [&] { return std::count_if(pids.begin(), pids.end(), [](const auto& p) { return fs::exists(p); }); };
  for (int i = 0; i < 6000 && left() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(seen, (std::set<std::string>{"Hall", "Hall-2", "Hall-3", "scene"}));
  // The whole package is unpacked, including the scene file that was not handed to the viewer.
  EXPECT_EQ(kl::test::read_text(w.handoff() / "Hall-2/scene.usda"), "a");
}

TEST(OpenIn, TheSystemRowAndTheDocumentsFolder) {
  OpenShell w;
  // GLib's special folders: the person's own Documents folder.
  w.dir.write("home/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n");
  const std::string glb = job_package({{"korvelin-render.json", "{}"}, {"scene.glb", "glTF"}});
  // Follows the folder named in user-dirs.dirs, not the default Documents folder that `handoff`
  // returns.
  auto folder = w.dir / "home/My Papers/Korvelin hand-off/Bench";
  EXPECT_EQ(w.open(R"({"program":"system","kind":"glb","name":"Bench"})", kl::to_bytes(glb)),
            kl::Json(folder.string()).dump());
  // The opener is handed the scene file, while the command's answer names the folder around it.
  EXPECT_EQ(w.app.opened, std::vector<std::string>{(folder / "scene.glb").string()});
  w.app.opener_error = "No application is registered as handling this file";
  EXPECT_EQ(w.open(R"({"program":"system","kind":"glb","name":"Bench"})", kl::to_bytes(glb)),
            "error cannot_start: the program could not start: No application is registered as handling this file");
  // Bench was taken by the first hand-off, so this one went to Bench-2. The opener's failure does
  // not remove the files.
  EXPECT_EQ(kl::test::read_text(folder.string() + "-2/scene.glb"), "glTF");  // stays
  // A link planted at the hand-off root, or inside a claimed folder, is refused, not followed.
  auto elsewhere = w.dir / "elsewhere";
  fs::create_directories(elsewhere);
  // The real root has to go first, since a link cannot be made where a folder stands.
  fs::remove_all(folder.parent_path());
  fs::create_symlink(elsewhere, folder.parent_path());
  // ELOOP is the error the system gives when a path that must not be a link turns out to be one.
  EXPECT_EQ(w.open(R"({"program":"system","kind":"glb","name":"Bench"})", kl::to_bytes(glb)),
            "error " + kl::job_failed_error(ELOOP));
  EXPECT_TRUE(kl::test::names_in(elsewhere).empty());
}

// --- Bambu Connect -----------------------------------------------------------------------

TEST(BambuConnect, TheLinkAndTheSavedFile) {
  AddonShell w;
  // A data folder with umlauts and a blank, so the path in the link holds characters that have to
  // be encoded.
  kl::test::ScopedEnv data{"XDG_DATA_HOME", (w.dir / "home/d\xc3\xa4ta f\xc3\xb6lder").string()};
  // Without a name no header is sent at all, which differs from sending an empty one.
  auto hand = [&](std::optional<std::string> name, const std::string& body) {
    return w.answer(
        kltest::raw_call(*w.shell.commands, "kl_engine_bambu_connect", "x-kl-name", name, kl::to_bytes(body)));
  };
  // The length is given because the text contains zero bytes and would otherwise end after "PK".
  const std::string plate("PK\0\0", 4);
  EXPECT_EQ(hand("Cube", plate), "null");
  auto folder = w.dir / "home/d\xc3\xa4ta f\xc3\xb6lder/app.korvelin.studio/korvelin-print";
  EXPECT_EQ(kl::test::mode_of(folder), 0700u);
  std::string path = (folder / "Cube.gcode.3mf").string();
  // The expected text is built by hand, not with `percent_encode`, so a mistake in that function
  // could not cancel itself out. Slashes become %2F because the path is a single query value.
  std::string encoded;
  for (char c : path) encoded += c == '/' ? "%2F" : c == ' ' ? "%20" : std::string(1, c);
  // Each umlaut is two UTF-8 bytes and becomes two escapes. The replacement no longer contains the
  // searched bytes, so the inner loop comes to an end.
  for (auto [from, to] : {std::pair<std::string, std::string>{"\xc3\xa4", "%C3%A4"}, {"\xc3\xb6", "%C3%B6"}})
    for (std::size_t at; (at = encoded.find(from)) != std::string::npos;) encoded.replace(at, from.size(), to);
  EXPECT_EQ(w.app.opened.back(), "bambu-connect://import-file?path=" + encoded + "&name=Cube.gcode.3mf&version=1.0.0");
  EXPECT_EQ(kl::test::read_text(path), plate);
  // Unlike the hand-off folders, a repeated name gets no number: the second plate overwrites the
  // first.
  EXPECT_EQ(hand("Cube", plate + "second"), "null");  // a name replaces its file
  EXPECT_EQ(kl::test::read_text(path), plate + "second");

  struct Case {
    std::optional<std::string> header;
    std::string file;
  } names[] = {
      {"My%20%20Part%23%2F1", "My  Part1.gcode.3mf"},
      {"%21%21%21", "plate.gcode.3mf"},
      {"%E6%97%A5%E6%9C%AC", "plate.gcode.3mf"},
      {"%ZZ", "plate.gcode.3mf"},
      {std::nullopt, "plate.gcode.3mf"},
      {"%20%20trimmed_-%20", "trimmed_-.gcode.3mf"},
      {std::string(90, 'a'), std::string(80, 'a') + ".gcode.3mf"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(hand(c.header, plate), "null");
    // The ampersands on both sides make this match the whole value and not just a part of a longer
    // name.
    EXPECT_NE(w.app.opened.back().find("&name=" + kl::percent_encode(c.file) + "&"), std::string::npos)
        << w.app.opened.back();
    EXPECT_TRUE(fs::exists(folder / c.file)) << c.file;
  }
  // The loop above relies on this function for its expected values, so its result is pinned once
  // against a written-out text.
  EXPECT_EQ(kl::percent_encode("My  Part1.gcode.3mf"), "My%20%20Part1.gcode.3mf");
  // Too short, then four bytes with another beginning, then empty: all three are refused by
  // content, whatever the name.
  EXPECT_EQ(hand("x", "PK"), "error invalid: that is not a sliced 3MF");
  EXPECT_EQ(hand("x", "ZIP!"), "error invalid: that is not a sliced 3MF");
  EXPECT_EQ(hand("x", ""), "error invalid: that is not a sliced 3MF");
  w.app.opener_error = "Operation not supported";
  EXPECT_EQ(hand("x", plate), "error no_bambu_connect: Operation not supported");
  // Cleared so that the error expected below can only come from the link and not from the opener.
  w.app.opener_error.clear();
  // A link planted where the plates go is refused, not followed (nor made private).
  auto elsewhere = w.dir / "elsewhere";
  fs::create_directories(elsewhere);
  // Mode 0750, different from the 0700 given to the plate folder, so a change of mode made through
  // the link would be visible in the last check.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::remove_all(folder);
  fs::create_symlink(elsewhere, folder);
  EXPECT_EQ(hand("Cube", plate), "error " + kl::job_failed_error(ELOOP));
  EXPECT_TRUE(kl::test::names_in(elsewhere).empty());
  EXPECT_EQ(kl::test::mode_of(elsewhere), 0750u);
}

}  // namespace
