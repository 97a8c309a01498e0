// The engine commands through the dispatcher, on the platform double, with real job
// folders, real programs and a project tree of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engines/engine_table.hpp"
#include "engines/engines_conf.hpp"
#include "engines/jobs.hpp"
#include "engines/open_in.hpp"
#include "engines/results.hpp"
#include "support/job_package.hpp"
#include "support/raw_call.hpp"
#include "support/shell_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kl::JobState;

using kltest::job_package;

// The test's shell, with helpers to send commands and run scripted jobs. Engine searches stay
// inside the temporary folder, so programs installed on the machine cannot change a result. A test
// starts jobs with start_job, waits with wait_end and compares replies as strings through answer.
struct EngineShell : kltest::ShellWorld {
  EngineShell() {
    minimal_states(false);
    shell.engine_context->places = {{(dir / "bin").string()}, {(dir / "Epic Games").string()}};
  }
  // Read from disk on each call, so a test sees what a command really saved.
  std::string conf() { return kl::test::read_text(*kl::data_path("engines.conf")); }

  // A call whose answer may wait for a panel: the event loop is drained until it comes.
  kl::RecordedReply call_with_panel(const std::string& name, kl::Json args, std::vector<std::string> chosen) {
    // Set before the dispatch, because the panel may open while the command runs or later in the
    // drain loop. An empty list plays a cancelled panel.
    app.dialog_answer = std::move(chosen);
    kl::CommandCall c;
    c.name = name;
    c.window = "main";
    c.payload = std::move(args);
    // One half goes with the call to receive the answer, the other stays here to be watched.
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    // The call is moved away, so c must not be read after this. EXPECT is used because ASSERT
    // cannot return from a function that has a value to give back.
    EXPECT_TRUE(shell.commands->dispatch(std::move(c)));
    // Waiting alone would not do: work queued for the event loop runs when drain is called from
    // this thread. The round limit turns a command that never answers into a failed comparison
    // instead of a hang.
    for (int i = 0; i < 3000 && !reply.wait_for(10); ++i) app.drain();
    return reply;
  }
  // The header is optional so that a test can leave it out, and the body is a Payload so that JSON
  // can be sent where bytes are expected.
  kl::RecordedReply send(std::optional<std::string> header, kl::Payload body) {
    return kltest::raw_call(*shell.commands, "kl_engine_send", "x-kl-open", header, std::move(body));
  }
  // A job in the shell's table running a script of the test's own.
  std::uint64_t start_job(const std::string& script) {
    // The counter gives each script its own file (e1, e2 and so on), so starting a second job
    // cannot overwrite a script the first one's shell is still reading.
    auto program = dir.write("engines/e" + std::to_string(++programs), "#!/bin/sh\n" + script);
    // The script is run directly through its #! line, which needs the execute bit.
    fs::permissions(program, fs::perms::owner_all);
    auto folder = shell.jobs->make_job_folder().value();
    // The job gets its id in the table before its program starts, so commands can find it from the
    // first moment.
    auto [id, job] = shell.jobs->register_job(folder, kl::JobKind::render).value();
    shell.jobs->start(job, program.string(), {}, 3600s);
    return id;
  }
  kl::EngineJob::Status wait_end(std::uint64_t id) {
    auto job = shell.jobs->find_job(id);
    // At most 6000 sleeps of 10 ms, about a minute. After that the status still says running, and
    // the caller's check on it fails.
    for (int i = 0; i < 6000 && job->status().state == JobState::running; ++i) std::this_thread::sleep_for(10ms);
    return job->status();
  }
  // The prefix lets one string comparison check both the kind of reply and its text. A command
  // that answers with nothing compares as "null".
  std::string answer(const kl::RecordedReply& r) {
    return r.kind() == kl::RecordedReply::Kind::error ? "error " + r.text() : r.text();
  }
  int programs = 0;
};

TEST(EngineCommands, ListFindAndUnknownIds) {
  EngineShell w;
  auto list = w.call("kl_engine_list", "main");
  ASSERT_EQ(list.kind(), kl::RecordedReply::Kind::json);
  // This loop would also pass on an empty list, so the size is checked separately below.
  for (const auto& info : list.json()) EXPECT_EQ(info["why"], "not_found");
  EXPECT_EQ(list.json().size(), 3u);
  // "Unreal" differs from the known id by its capital letter alone, so ids must match exactly.
  for (const char* id : {"blender", "Unreal"})
    EXPECT_EQ(w.answer(w.call("kl_engine_find", "main", {{"engine", id}})), "error unknown_engine: no such engine");
  EXPECT_EQ(w.answer(w.call("kl_engine_pick", "main", {{"engine", "blender"}})),
            "error unknown_engine: no such engine");
  EXPECT_TRUE(w.app.dialogs.empty());  // refused before any panel
}

// Follows one remembered path through a good pick, a refused one, a cancelled one and a forget,
// checking the memory file between them.
TEST(EngineCommands, PickRemembersAndForgetForgets) {
  EngineShell w;
  // The program lies outside both search places, so it can be found through the remembered path
  // and in no other way. That is why the last find says not_found.
  auto prusa = w.dir.write("picked/prusa-slicer", "#!/bin/sh\n").string();
  auto picked = w.call_with_panel("kl_engine_pick", {{"engine", "prusaslicer"}}, {prusa});
  // The file name is enough to accept the program. With no version to be had, found stays true and
  // why carries unknown_version.
  EXPECT_EQ(w.answer(picked),
            R"({"id":"prusaslicer","name":"PrusaSlicer","kind":"slicer","found":true,"version":"","path":")" + prusa +
                R"(","why":"unknown_version"})");
  // ASSERT, because the next lines index the first dialog.
  ASSERT_EQ(w.app.dialogs.size(), 1u);
  EXPECT_EQ(w.app.dialogs[0].title, "Find PrusaSlicer");
  EXPECT_EQ(w.app.dialogs[0].parent, "main");
  EXPECT_EQ(w.conf(), "prusaslicer\t" + prusa + "\n");

  // The same file that passed for PrusaSlicer is refused here, since the check depends on the
  // engine asked for.
  EXPECT_EQ(w.answer(w.call_with_panel("kl_engine_pick", {{"engine", "orcaslicer"}}, {prusa})),
            "error not_this_program: that file is not OrcaSlicer's program");
  EXPECT_EQ(w.answer(w.call_with_panel("kl_engine_pick", {{"engine", "orcaslicer"}}, {})), "null");  // cancelled
  // Neither the refused pick nor the cancelled one may touch what was remembered.
  EXPECT_EQ(w.conf(), "prusaslicer\t" + prusa + "\n");

  EXPECT_EQ(w.answer(w.call("kl_engine_forget", "main", {{"engine", "prusaslicer"}})), "null");
  EXPECT_EQ(w.conf(), "");
  EXPECT_EQ(w.call("kl_engine_find", "main", {{"engine", "prusaslicer"}}).json()["why"], "not_found");
}

TEST(EngineCommands, StatusOfARunningJobAndUnknownIds) {
  EngineShell w;
  // The script reports an error and then sleeps, so the error can be seen while the job is still
  // running.
  auto id = w.start_job("echo KLERROR gpu_lost; sleep 600");
  auto status = [&] { return w.call("kl_engine_status", "main", {{"job", id}}).text(); };
  // The echo reaches the status some time after the start, so the status is polled until the error
  // shows.
  for (int i = 0; i < 6000 && status().find("gpu_lost") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  // A KLERROR line fills the error field but does not end the job, and the line itself is not
  // copied into the log.
  EXPECT_EQ(status(), R"({"state":"running","progress":0.0,"error":"gpu_lost","log":[]})");
  // A single job was registered, so 99 is unknown to status, cancel and result alike.
  EXPECT_EQ(w.answer(w.call("kl_engine_status", "main", {{"job", 99u}})), "error no_job: no such job");
  EXPECT_EQ(w.answer(w.call("kl_engine_cancel", "main", {{"job", 99u}})), "error no_job: no such job");
  EXPECT_EQ(w.answer(w.call("kl_engine_result", "main", {{"job", 99u}})), "error no_job: no such job");
  EXPECT_EQ(w.answer(w.call("kl_engine_result", "main", {{"job", id}})), "error not_done: the job has not finished");
  // Ends the 600 second sleep, so that the job does not outlive the test.
  w.call("kl_engine_cancel", "main", {{"job", id}});
  w.wait_end(id);
}

TEST(EngineCommands, ResultHandsTheFileOverOnceAndIdsAreNotReused) {
  EngineShell w;
  // The relative paths work because the program runs in its job folder, where out/ is already
  // made. The 0.1 it reports must read 1.0 once the job is done.
  auto first = w.start_job("echo KLPROGRESS 0.1; printf picture > out/frame.png; echo KLRESULT out/frame.png");
  auto second = w.start_job("exit 7");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  w.wait_end(first);
  // The folder has to be asked for now: handing the result over takes the job out of the table,
  // and find_job would no longer know it.
  auto folder = w.shell.jobs->find_job(first)->folder();
  EXPECT_EQ(w.call("kl_engine_status", "main", {{"job", first}}).text(),
            R"({"state":"done","progress":1.0,"error":"","log":[]})");
  auto result = w.call("kl_engine_result", "main", {{"job", first}});
  ASSERT_EQ(result.kind(), kl::RecordedReply::Kind::bytes) << result.text();
  auto bytes = result.bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "picture");
  // Handing over the bytes also removes the folder, and the id is unknown from then on, so a
  // result can be fetched once.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(w.answer(w.call("kl_engine_status", "main", {{"job", first}})), "error no_job: no such job");
  w.wait_end(second);
  // A non-zero exit with no KLERROR line gets the general code engine_failed.
  EXPECT_EQ(w.call("kl_engine_status", "main", {{"job", second}}).text(),
            R"({"state":"failed","progress":0.0,"error":"engine_failed","log":[]})");
  // Job 1 has left the table by now, yet the next id is 3 and not 1, so a page holding an old id
  // cannot reach a newer job.
  EXPECT_EQ(w.start_job("exit 0"), 3u);
}

// Covers cancel on a job that has ended, where it clears the folder but keeps the state, and on a
// running job that ignores the polite stop signal.
TEST(EngineCommands, CancelTwiceThenResult) {
  EngineShell w;
  auto id = w.start_job("printf p > out/frame.png; echo KLRESULT out/frame.png");
  w.wait_end(id);
  auto folder = w.shell.jobs->find_job(id)->folder();
  EXPECT_EQ(w.answer(w.call("kl_engine_cancel", "main", {{"job", id}})), "null");
  EXPECT_EQ(w.answer(w.call("kl_engine_cancel", "main", {{"job", id}})), "null");
  // The folder may go after the cancel has answered, so its removal is waited for.
  for (int i = 0; i < 6000 && fs::exists(folder); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(w.call("kl_engine_status", "main", {{"job", id}}).json()["state"], "done");  // ended before the cancel
  // Unlike after a fetched result, the job is still in the table. It counts as done, so the
  // request gets as far as looking for the picture, which went with the folder.
  EXPECT_EQ(w.answer(w.call("kl_engine_result", "main", {{"job", id}})),
            "error no_picture: the engine did not make a picture");

  // The shell ignores TERM, and so does the sleep it starts, so TERM alone cannot end this job.
  // The echo comes after the trap and shows that it is set.
  auto running = w.start_job("trap '' TERM; echo up; sleep 600");
  auto running_folder = w.shell.jobs->find_job(running)->folder();
  // Cancelling before "up" is logged could hit the shell while TERM still kills it, and the
  // stubborn case would go untested.
  for (int i = 0; i < 6000 && w.shell.jobs->find_job(running)->status().log.empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.answer(w.call("kl_engine_cancel", "main", {{"job", running}})), "null");
  EXPECT_EQ(w.wait_end(running).state, JobState::cancelled);
  for (int i = 0; i < 6000 && fs::exists(running_folder); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(running_folder));
  // A cancelled job has ended but never became done, so result gives the same refusal as for a
  // running one.
  EXPECT_EQ(w.answer(w.call("kl_engine_result", "main", {{"job", running}})),
            "error not_done: the job has not finished");
}

// Calls collect_result directly on hand-made folders, so each path an engine might print can be
// tried without running a job.
TEST(EngineCommands, WhatAResultMayBe) {
  kl::test::TempFolder dir;
  auto job = dir / "job";
  fs::create_directories(job / "out/sub");
  kl::test::write_text(job / "out/frame.png", "png");
  kl::test::write_text(job / "out/result.json", "{}");
  kl::test::write_text(job / "frame.png", "png");
  // The target is a good picture in the same folder, so a refusal can come from nothing but the
  // link itself.
  fs::create_symlink(job / "out/frame.png", job / "out/link.png");
  fs::create_directories(dir / "elsewhere");
  kl::test::write_text(dir / "elsewhere/outside.png", "secret");
  fs::create_directories(dir / "linked-job");
  // Here out/ itself is the link. The file behind it is a plain .png with an allowed name, and it
  // is caught because its real place is outside the job folder.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked-job/out");
  {
    int fd = ::open((job / "out/big.png").c_str(), O_WRONLY | O_CREAT, 0600);
    // One byte over the limit, the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, off_t(kl::max_result_bytes + 1)), 0);  // sparse: no disk used
    ::close(fd);
  }
  // The name is judged before the disk is looked at: out/sub/frame.png does not exist, yet it
  // gives bad_result, while out/missing.png has an allowed name and gives no_picture. The ending
  // must match in case too, as out/frame.PNG shows.
  struct Case {
    fs::path folder;
    std::string result, answer;
  } cases[] = {
      {job, "out/frame.png", "png"},
      {job, "out/result.json", "{}"},
      {job, "out/sub/frame.png", "bad_result: the engine named a file it may not hand back"},
      {job, "frame.png", "bad_result: the engine named a file it may not hand back"},
      {job, "out/frame.PNG", "bad_result: the engine named a file it may not hand back"},
      {job, "out/frame.tif", "bad_result: the engine named a file it may not hand back"},
      {job, "out/../frame.png", "bad_result: the engine named a file it may not hand back"},
      {job, "out/missing.png", "no_picture: the engine did not make a picture"},
      {job, "out/link.png", "bad_result: the picture is not a plain file, or is too big"},
      {job, "out/big.png", "bad_result: the picture is not a plain file, or is too big"},
      {dir / "linked-job", "out/outside.png", "bad_result: the picture is outside the job folder"},
  };
  for (const auto& c : cases) {
    // Bytes and errors are folded into one string, so a row can expect either.
    auto got = kl::collect_result(c.folder.string(), c.result);
    EXPECT_EQ(got ? std::string(got->begin(), got->end()) : got.error(), c.answer) << c.result;
  }
}

// A smallest project folder, made under the caller's temporary tree. The real project file sits
// beside the root, so the link is the one thing inside that can make it count as a project.
struct Project {
  fs::path root;
  explicit Project(const kl::test::TempFolder& dir) : root(dir / "project") {
    fs::create_directories(root);
    kl::test::write_text(dir / "Game.uproject.real", "{}");
    fs::create_symlink(dir / "Game.uproject.real", root / "Game.uproject");  // a link to a project file passes
  }
};

TEST(EngineCommands, ProjectPick) {
  EngineShell w;
  EXPECT_EQ(w.answer(w.call("kl_engine_project", "main")), "null");
  Project p(w.dir);
  fs::create_directories(w.dir / "upper");
  // The ending is matched by case, so this folder is not a project.
  kl::test::write_text(w.dir / "upper/Game.UPROJECT", "{}");
  fs::create_directories(w.dir / "dotonly");
  // A bare .uproject has no name before the dot and does not count either.
  kl::test::write_text(w.dir / "dotonly/.uproject", "{}");
  // The good folder comes last. The refused picks run first, and the value left for the checks
  // after the loop is the one this row saved.
  struct Case {
    std::string chosen, answer;
  } cases[] = {
      {(w.dir / "upper").string(), "error not_a_project: that folder has no Unreal project file (.uproject)"},
      {(w.dir / "dotonly").string(), "error not_a_project: that folder has no Unreal project file (.uproject)"},
      {(w.dir / "missing").string(), "error not_found: that folder is not there"},
      {p.root.string(), kl::Json(p.root.string()).dump()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w.answer(w.call_with_panel("kl_engine_project_pick", kl::Json::object(), {c.chosen})), c.answer)
        << c.chosen;
  EXPECT_EQ(w.app.dialogs.back().title, "Pick your Unreal project folder");
  // Cancelling answers null and leaves the picked folder remembered, as the next line checks.
  EXPECT_EQ(w.answer(w.call_with_panel("kl_engine_project_pick", kl::Json::object(), {})), "null");
  EXPECT_EQ(w.answer(w.call("kl_engine_project", "main")), kl::Json(p.root.string()).dump());
}

TEST(EngineCommands, SendWritesThePackageAndKeepsTheLayers) {
  EngineShell w;
  // Both scene files are packed so that the root layer has to choose. It names scene.usdc.
  auto scene = job_package(
      {{"korvelin-render.json", "{}"}, {"scene.usda", "a"}, {"scene.usdc", "c"}, {"textures/wood.png", "w"}});
  const std::string open = "%7B%22name%22%3A%22My%20Scene%22%7D";  // {"name":"My Scene"}
  EXPECT_EQ(w.answer(w.send(open, kl::to_bytes(scene))), "error no_project: pick your Unreal project folder first");
  Project p(w.dir);
  // Writes the memory file directly instead of going through the panel, which has a test of its
  // own.
  ASSERT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c["unreal-project"] = p.root.string(); }).ok());
  auto handoff = p.root / "Korvelin/My Scene";
  // The refusals come before the good package. The last row's header is valid JSON, {"name":5},
  // but a name that is not a string falls back to the folder "scene".
  struct Case {
    const char* why;
    std::optional<std::string> header;
    kl::Payload body;
    std::string answer;
  } cases[] = {
      {"no header", std::nullopt, kl::to_bytes(scene), "error invalid: missing job"},
      {"a header that is not JSON", "%7Bname", kl::to_bytes(scene), "error invalid: missing job"},
      {"no body", open, kl::Json::object(), "error invalid: expected the package"},
      {"no manifest", open, kl::to_bytes(job_package({{"scene.usdc", "c"}})),
       "error no_manifest: the package has no manifest"},
      {"no USD scene", open, kl::to_bytes(job_package({{"korvelin-render.json", "{}"}})),
       "error no_file: the package has no USD file"},
      {"a package", open, kl::to_bytes(scene), kl::Json(handoff.string()).dump()},
      {"a number as the name", "%7B%22name%22%3A5%7D", kl::to_bytes(scene),
       kl::Json((p.root / "Korvelin/scene").string()).dump()},
  };
  for (const auto& c : cases) EXPECT_EQ(w.answer(w.send(c.header, c.body)), c.answer) << c.why;

  EXPECT_EQ(kl::test::read_text(handoff / "textures/wood.png"), "w");
  // The user layer is listed before the scene. In USD an earlier sublayer is stronger, so a
  // person's edits win over what is sent.
  EXPECT_EQ(kl::test::read_text(handoff / "My Scene.root.usda"),
            "#usda 1.0\n(\n    defaultPrim = \"World\"\n    upAxis = \"Z\"\n    metersPerUnit = 1\n    subLayers = [\n"
            "        @./My Scene.user.usda@,\n        @./scene.usdc@\n    ]\n)\n");
  EXPECT_EQ(kl::test::read_text(handoff / "My Scene.user.usda"), "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n");
  // Stands for work done by hand between two sends, which the second send must not overwrite.
  kl::test::write_text(handoff / "My Scene.user.usda", "edited");
  // This package has no scene.usdc, yet the root layer must go on naming the one from the first
  // send, while the texture is replaced.
  auto second = job_package({{"korvelin-render.json", "{}"}, {"scene.usda", "new"}, {"textures/wood.png", "w2"}});
  EXPECT_EQ(w.answer(w.send(open, kl::to_bytes(second))), kl::Json(handoff.string()).dump());
  EXPECT_EQ(kl::test::read_text(handoff / "textures/wood.png"), "w2");
  EXPECT_EQ(kl::test::read_text(handoff / "My Scene.user.usda"), "edited");
  EXPECT_NE(kl::test::read_text(handoff / "My Scene.root.usda").find("@./scene.usdc@"), std::string::npos);
  // Files are written under temporary names first, and none of those may be left behind.
  for (const auto& name : kl::test::names_in(handoff)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// Every file of a tree but those under `skip`, with its bytes (a link as its target).
std::map<std::string, std::string> files_outside(const fs::path& root, const fs::path& skip) {
  // Sorted by path, so two snapshots compare equal whatever order the folder is walked in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      // Must come before the loop's ++, which would otherwise go down into the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_regular_file follows them, and a link would then be
    // recorded as a copy of its target.
    if (it->is_symlink())
      out[it->path().string()] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[it->path().string()] = kl::test::read_text(it->path());
  }
  return out;
}

TEST(EngineCommands, SendStaysInTheProjectsKorvelinFolder) {
  EngineShell w;
  auto game = w.dir / "Game";
  fs::create_directories(game / "Source/Game");
  kl::test::write_text(game / "Game.uproject", "{\"FileVersion\": 3}");
  kl::test::write_text(game / "Source/Game/Game.cpp", "// the person's own");
  ASSERT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c["unreal-project"] = game.string(); }).ok());
  // Taken before the first send, when there is no Korvelin folder yet. Later snapshots must equal
  // it.
  auto before = files_outside(game, game / "Korvelin");
  // Two entries are named like files of the project itself. They may land below the hand-off
  // folder but not in the project's root or Source.
  auto evil = job_package({{"korvelin-render.json", "{}"},
                           {"scene.usda", "s"},
                           {"Game.uproject", "overwritten"},
                           {"Source/Game/Evil.cpp", "compiled later"}});
  auto header = [](const std::string& name) { return kl::percent_encode(kl::Json{{"name", name}}.dump()); };
  auto in_korvelin = [&](const std::string& name) { return kl::Json((game / "Korvelin" / name).string()).dump(); };
  // Leading dots and spaces go, slashes are dropped, and a name with nothing left becomes "scene".
  // The cut to 60 characters comes before the dots are stripped: 59 dots and "ab" are cut to 59
  // dots and "a", which leaves "a". Dots after other text stay, as they are harmless inside a
  // single folder name.
  struct Case {
    std::string name, answer;
  } cases[] = {
      {". ..", in_korvelin("scene")},
      {". .", in_korvelin("scene")},
      {"...", in_korvelin("scene")},
      {" . ", in_korvelin("scene")},
      {".\u00a0..", in_korvelin("scene")},
      {".. /..", in_korvelin("scene")},
      {". . .. x", in_korvelin("x")},
      {std::string(59, '.') + "ab", in_korvelin("a")},
      {"\u65e5\u672c/../..", in_korvelin("\u65e5\u672c....")},
  };
  for (const auto& c : cases) EXPECT_EQ(w.answer(w.send(header(c.name), kl::to_bytes(evil))), c.answer) << c.name;
  EXPECT_EQ(files_outside(game, game / "Korvelin"), before);
  // Shows that the entry was written, but inside the hand-off folder, so the equal snapshots do
  // not come from a send that wrote nothing.
  EXPECT_EQ(kl::test::read_text(game / "Korvelin/scene/Game.uproject"), "overwritten");

  // A link where the hand-off folder's parts are is refused, not followed.
  auto elsewhere = w.dir / "elsewhere";
  // The target has its own textures folder, so a send that followed the link would find a place to
  // write.
  fs::create_directories(elsewhere / "textures");
  fs::remove_all(game / "Korvelin");
  fs::create_symlink(elsewhere, game / "Korvelin");
  auto scene =
      kl::to_bytes(job_package({{"korvelin-render.json", "{}"}, {"scene.usda", "s"}, {"textures/a.png", "a"}}));
  EXPECT_EQ(w.answer(w.send(header("scene"), scene)), "error " + kl::job_failed_error(ELOOP));
  // Removes the link, not the folder it points to.
  fs::remove(game / "Korvelin");
  fs::create_directories(game / "Korvelin/scene");
  // The same trap one level down: Korvelin/scene is a real folder now, and the folder for the
  // package's textures is the link.
  fs::create_symlink(elsewhere / "textures", game / "Korvelin/scene/textures");
  EXPECT_EQ(w.answer(w.send(header("scene"), scene)), "error " + kl::job_failed_error(ELOOP));
  EXPECT_TRUE(kl::test::names_in(elsewhere / "textures").empty());
  EXPECT_EQ(files_outside(game, game / "Korvelin"), before);
}

TEST(EngineCommands, ALongEntryNameGetsAShortTemporaryName) {
  EngineShell w;
  Project p(w.dir);
  ASSERT_TRUE(kl::save_engines_conf([&](kl::EnginesConf& c) { c["unreal-project"] = p.root.string(); }).ok());
  // The entry's own file name is 250 + 4 = 254 bytes and fits the usual limit of 255. The usual
  // temporary name would take 3 + 250 + 8 = 261.
  std::string long_name = "d/" + std::string(250, 'x') + ".png";  // ".d_xxx….png.tmp" is past 255 bytes
  auto body = job_package({{"korvelin-render.json", "{}"}, {"scene.usdc", "c"}, {long_name, "long"}});
  // The header decodes to {}, so there is no name and the folder is "scene".
  auto sent = w.send("%7B%7D", kl::to_bytes(body));
  ASSERT_EQ(sent.kind(), kl::RecordedReply::Kind::json) << sent.text();
  EXPECT_EQ(kl::test::read_text(p.root / "Korvelin/scene" / long_name), "long");
}

}  // namespace
