// Engine jobs with real programs: fake engines written as scripts that print, write
// results, exit, crash, hang, ignore SIGTERM and leave children behind.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "engines/jobs.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kl::JobEvent;
using kl::JobKind;
using kl::JobState;
using kl::test::TempFolder;

// Checks how single output lines turn into job events, then runs real shell and Python programs
// through a job table and checks the state each job ends in. JobWorld gives a test its own folder,
// runtime and table, and its run() takes a job from a new folder to its final status. Tests that
// must act while the program runs do those steps themselves and wait for a pid file, a marker file
// or a first log line before they cancel or kill. The later ones also search /proc for an
// environment mark, so that a process which left the job's group is still found.
TEST(JobLines, Classified) {
  using K = JobEvent::Kind;
  struct Case {
    std::string line;
    K kind;
    float progress;
    // Stays empty for progress. A log line loses its trailing carriage return, an invalid byte
    // becomes U+FFFD, and 500 characters are cut to 400. An error code loses its punctuation and
    // is cut to 40 characters; if nothing is left, as with "?!", it becomes "engine_failed".
    std::string text;
  } cases[] = {
      {"KLPROGRESS 0.5", K::progress, 0.5f, ""},
      {"KLPROGRESS 1.7", K::progress, 1.0f, ""},
      {"KLPROGRESS -3", K::progress, 0.0f, ""},
      {"KLPROGRESS  0.25 ", K::progress, 0.25f, ""},
      {"KLPROGRESS nan", K::log, 0, "KLPROGRESS nan"},
      {"KLPROGRESS inf", K::log, 0, "KLPROGRESS inf"},
      {"KLPROGRESS half", K::log, 0, "KLPROGRESS half"},
      {"klprogress 0.5", K::log, 0, "klprogress 0.5"},
      {" KLPROGRESS 0.5", K::log, 0, " KLPROGRESS 0.5"},
      {"KLRESULT out/a.png\r", K::result, 0, "out/a.png"},
      {"KLRESULT ", K::result, 0, ""},
      {"KLERROR gpu-out-of-memory!", K::error, 0, "gpuoutofmemory"},
      {"KLERROR ?!", K::error, 0, "engine_failed"},
      {"KLERROR " + std::string(50, 'a'), K::error, 0, std::string(40, 'a')},
      {"Fra:1 | Time:00:12.50 | Sample 12/128", K::progress, 0.09375f, ""},
      {"Fra:1 | Sample 0/0", K::log, 0, "Fra:1 | Sample 0/0"},
      {"Fra:1 | Sample 64/64", K::progress, 1.0f, ""},
      {"x | Rendering 5 / 64 samples", K::progress, 0.078125f, ""},
      {"x | Rendering 3 / 10", K::log, 0, "x | Rendering 3 / 10"},
      {"done\r", K::log, 0, "done"},
      {"", K::log, 0, ""},
      {"bad \xff byte", K::log, 0, "bad \xef\xbf\xbd byte"},
      {std::string(500, 'x'), K::log, 0, std::string(400, 'x')},
  };
  for (const auto& c : cases) {
    auto e = kl::classify_line(c.line);
    EXPECT_EQ(int(e.kind), int(c.kind)) << c.line;
    // Exact comparison works because the expected values have exact binary forms: 12/128 is
    // 0.09375 and 5/64 is 0.078125. Values outside 0 to 1 are clamped, so 1.7 gives 1 and -3 gives
    // 0, while nan and inf are not progress at all and stay log lines.
    EXPECT_EQ(e.progress, c.progress) << c.line;
    EXPECT_EQ(e.text, c.text) << c.line;
  }
}

TEST(JobLines, Fractions) {
  struct Case {
    std::string text;
    // Empty when there is no second number, when the total is zero or when the count exceeds the
    // total. "1.5/3" gives 0.2, not 0.5: the value is 1/5, the first two runs of digits, with the
    // point acting as a separator.
    std::optional<float> fraction;
  } cases[] = {
      {"12/128", 0.09375f},  {"5 / 64 samples", 0.078125f}, {"7", std::nullopt},
      {"9/8", std::nullopt}, {"0/0", std::nullopt},         {"1.5/3", 0.2f},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::parse_fraction(c.text), c.fraction) << c.text;
}

TEST(JobLines, TheLogKeepsTheNewest40) {
  // No program is started here; the events go straight into apply(), so the folder is only a name.
  kl::EngineJob job("/nowhere", JobKind::render);
  // One line more than the log holds: adding "41" pushes out "1", which leaves "2" at the front.
  for (int i = 1; i <= 41; ++i) job.apply({JobEvent::Kind::log, 0, std::to_string(i)});
  auto log = job.status().log;
  // Must stop the test on failure, since front() and back() of an empty log would be undefined.
  ASSERT_EQ(log.size(), 40u);
  EXPECT_EQ(log.front(), "2");
  EXPECT_EQ(log.back(), "41");
}

// A job table in a folder of the test's own, and fake engines written there.
struct JobWorld {
  TempFolder dir;
  kl::Runtime runtime{2, 2};
  // Declared last because it is built from the folder and the runtime above it. Members are
  // destroyed in reverse order, so the table goes first, while both still exist.
  kl::JobTable jobs{runtime, (dir / "engine-jobs").string()};

  // Adds the shell's first line itself, so a body in another language has to be written to a file
  // some other way. Returns the full path, ready to be passed to start().
  std::string engine(const std::string& name, const std::string& body) {
    auto p = dir.write("engines/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  struct Ran {
    kl::EngineJob::Status status;
    std::string folder;
  };
  // Blocks until the job has ended. For a slicer job, `output` is the file the program is expected
  // to leave, relative to the job folder; render jobs leave it empty and name their result in a
  // KLRESULT line.
  Ran run(const std::string& program, JobKind kind = JobKind::render, std::chrono::milliseconds deadline = 60s,
          std::vector<std::string> args = {}, std::string output = {}) {
    auto folder = jobs.make_job_folder();
    EXPECT_TRUE(folder.ok()) << folder.error();
    auto job = jobs.register_job(*folder, kind).value().second;
    jobs.start(job, program, std::move(args), deadline, std::move(output));
    return {wait_end(*job), *folder};
  }
  // Gives up after about 120 s (12000 waits of 10 ms), twice the default deadline of run(). The
  // status then still says running, so a stuck job shows up as a failed expectation and not as a
  // hanging test.
  static kl::EngineJob::Status wait_end(const kl::EngineJob& job) {
    for (int i = 0; i < 12000 && job.status().state == JobState::running; ++i) std::this_thread::sleep_for(10ms);
    return job.status();
  }
};

// A render job is done only with exit 0, a result line and no error line. An error line's code
// wins over whatever the exit or signal would have given. The result is taken from the line alone:
// the last row is done although out/last.png is never written.
TEST(Jobs, FinalStatesOfRenderJobs) {
  struct Case {
    const char* why;
    std::string script;
    JobState state;
    std::string error;
    // Success raises it to 1 whatever was last reported, while a failed job keeps its last value,
    // as the 0.5 in the second row shows.
    float progress;
    std::optional<std::string> result;
  } cases[] = {
      {"progress on both streams, a result, exit 0",
       "echo KLPROGRESS 0.25; echo KLPROGRESS 0.5 >&2; echo img > out/r.png; echo KLRESULT out/r.png; exit 0",
       JobState::done, "", 1.0f, "out/r.png"},
      {"exit 0 without a result", "echo KLPROGRESS 0.5; exit 0", JobState::failed, "engine_failed", 0.5f, std::nullopt},
      {"an error line, then exit 0 with a result", "echo KLERROR bad_scene; echo KLRESULT out/r.png; exit 0",
       JobState::failed, "bad_scene", 0, "out/r.png"},
      {"exit 3: the script failed", "exit 3", JobState::failed, "script_failed", 0, std::nullopt},
      {"exit 7", "exit 7", JobState::failed, "engine_failed", 0, std::nullopt},
      {"a crash is the engine failing, not a time-out", "kill -SEGV $$", JobState::failed, "engine_failed", 0,
       std::nullopt},
      {"a crash after an error line keeps the line's code", "echo KLERROR oom; kill -KILL $$", JobState::failed, "oom",
       0, std::nullopt},
      {"a last line without a line feed", "printf 'KLRESULT out/last.png'", JobState::done, "", 1.0f, "out/last.png"},
  };
  for (const auto& c : cases) {
    // A new world for each row, so no job, id or folder carries over from the row before.
    JobWorld w;
    auto ran = w.run(w.engine("engine", c.script));
    EXPECT_EQ(ran.status.state, c.state) << c.why;
    EXPECT_EQ(ran.status.error, c.error) << c.why;
    EXPECT_EQ(ran.status.progress, c.progress) << c.why;
    EXPECT_EQ(ran.status.result, c.result) << c.why;
  }
}

// Here the exit code and the expected file decide, and the program's own KLRESULT and KLERROR
// lines count for nothing. The link's target is relative to out/, so ../real.gcode is the file the
// script wrote in the job folder.
TEST(Jobs, FinalStatesOfSlicerJobs) {
  struct Case {
    const char* why;
    std::string script;
    JobState state;
    std::string error;
    std::optional<std::string> result;
  } cases[] = {
      {"the output is there", "echo g > out/plate.gcode; echo KLRESULT out/other.png", JobState::done, "",
       "out/plate.gcode"},
      {"exit 0 but no output; its own lines name nothing", "echo KLERROR ignored; echo KLRESULT out/other.png",
       JobState::failed, "engine_failed", std::nullopt},
      {"a link to a regular file counts", "echo g > real.gcode; ln -s ../real.gcode out/plate.gcode", JobState::done,
       "", "out/plate.gcode"},
      {"a failing exit with the output there", "echo g > out/plate.gcode; exit 1", JobState::failed, "engine_failed",
       std::nullopt},
  };
  for (const auto& c : cases) {
    JobWorld w;
    auto ran = w.run(w.engine("slicer", c.script), JobKind::slicer, 60s, {}, "out/plate.gcode");
    EXPECT_EQ(ran.status.state, c.state) << c.why;
    EXPECT_EQ(ran.status.error, c.error) << c.why;
    EXPECT_EQ(ran.status.result, c.result) << c.why;
  }
}

TEST(Jobs, AProgramThatCannotStart) {
  JobWorld w;
  // Nothing was written at this path, so the start itself fails. That has an error code of its
  // own, distinct from a program that ran and failed.
  auto ran = w.run((w.dir / "engines/missing").string());
  EXPECT_EQ(ran.status.state, JobState::failed);
  EXPECT_EQ(ran.status.error, "cannot_start");
}

TEST(Jobs, TheProgramRunsInItsFolderWithItsArgumentsVerbatim) {
  JobWorld w;
  // The cat reads standard input to its end. If the job left that open, the script would hang
  // there until the deadline; if it held anything, the text would show up in the log as extra
  // lines.
  auto ran = w.run(w.engine("engine", "pwd -P; for a in \"$@\"; do echo \"[$a]\"; done; cat; exit 7"), JobKind::render,
                   60s, {"a b", "\"q\"", "$(id)", ";"});
  // `pwd -P` prints the path with links resolved, hence canonical() on the expected side. The
  // unexpanded $(id) and the lone semicolon show that no shell interprets the arguments on their
  // way.
  EXPECT_EQ(ran.status.log,
            (std::vector<std::string>{fs::canonical(ran.folder).string(), "[a b]", "[\"q\"]", "[$(id)]", "[;]"}));
  // The mask leaves only the rwx bits, which must be exactly the owner's: group and others get no
  // access.
  EXPECT_EQ(fs::status(ran.folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(fs::path(ran.folder) / "out"));
}

// The test is a subreaper for these: members of the job's group that outlive its
// program come back to it, so their end can be seen (and they are reaped here).
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  // The setting belongs to the whole process, so it is undone here to keep it from reaching the
  // tests that run afterwards.
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits up to about 60 s, because the script writes its pid at its own pace after the job has
// started.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return pid_t(std::stol(kl::test::read_text(file)));
}

// WNOHANG keeps this from blocking when the process is still running. The return value is dropped
// because a pid that is not a child of this process is no error here.
void reap(pid_t pid) { ::waitpid(pid, nullptr, WNOHANG); }

TEST(Jobs, StoppedAtTheDeadlineEvenIgnoringSigterm) {
  Subreaper subreaper;
  JobWorld w;
  auto pidfile = (w.dir / "stubborn.pid").string();
  // An ignored signal stays ignored in the programs a shell starts, so the sleep shrugs off
  // SIGTERM as well and only SIGKILL ends the pair.
  auto ran = w.run(w.engine("engine", "trap '' TERM; echo $$ > " + pidfile + "; sleep 600 & wait; wait"),
                   JobKind::render, 300ms);
  EXPECT_EQ(ran.status.state, JobState::failed);
  EXPECT_EQ(ran.status.error, "timed_out");
  EXPECT_TRUE(kltest::stopped_running(pid_in(pidfile)));
}

TEST(Jobs, NoMemberOfTheGroupOutlivesTheJob) {
  Subreaper subreaper;
  JobWorld w;
  auto pidfile = w.dir / "child.pid";
  // The script ends at once with a result while its background sleep would go on for ten minutes;
  // `$!` is that sleep's pid.
  auto ran =
      w.run(w.engine("engine", "sleep 600 & echo $! > " + pidfile.string() + "; echo KLRESULT out/r.png; exit 0"));
  EXPECT_EQ(ran.status.state, JobState::done);
  pid_t child = pid_in(pidfile);
  EXPECT_TRUE(kltest::stopped_running(child));
  reap(child);
}

TEST(Jobs, ADescendantOutsideTheGroupCannotHoldTheJobOpen) {
  JobWorld w;
  auto pidfile = w.dir / "setsid.pid";
  // The inner shell inherits the job's output pipes, so a job that waited for end of file would
  // stay open for 600 s. The single quotes leave `$$` to the inner shell, and exec keeps that pid
  // for the sleep. The short pause lets setsid take effect before the script exits.
  auto ran = w.run(w.engine("engine", "setsid sh -c 'echo $$ > " + pidfile.string() +
                                          "; exec sleep 600' & sleep 0.2; echo KLRESULT out/r.png; exit 0"));
  EXPECT_EQ(ran.status.state, JobState::done);
  ::kill(pid_in(pidfile), SIGKILL);
}

// The processes whose environment holds `entry` ("NAME=value"), across /proc: what a job
// started is found however it left the job's session and group.
std::vector<pid_t> marked_processes(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Holds the environment the process was started with, as items that each end in a zero byte. A
    // variable this test sets later in itself does not appear in its own entry, so the test does
    // not find itself. A process that has ended meanwhile simply yields no items.
    std::ifstream environ(e.path() / "environ", std::ios::binary);
    for (std::string item; std::getline(environ, item, '\0');)
      if (item == entry) found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

// A job program that hides a descendant as well as a program can: it ignores SIGTERM,
// forks a child that calls setsid() and forks again, and that child exits, so the
// grandchild is in a session and group of its own with its parent gone. The grandchild
// leaves "escaped" in the job folder. Once "turn" is there too, the program turns on its
// parent, the reaper, as its arguments say ("kill-reaper", "stop-reaper"), and leaves
// "turned". With the argument "finish" it then ends well by itself once "go" is there
// too; otherwise it waits for ever.
constexpr const char* escaping_job = R"(#!/usr/bin/python3
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        with open("escaped.tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename("escaped.tmp", "escaped")
        while True:
            time.sleep(1)
    os._exit(0)
while not os.path.exists("escaped") or not os.path.exists("turn"):
    time.sleep(0.01)
if "kill-reaper" in sys.argv:
    os.kill(os.getppid(), signal.SIGKILL)
if "stop-reaper" in sys.argv:
    os.kill(os.getppid(), signal.SIGSTOP)
open("turned", "w").close()
if "finish" in sys.argv:
    while not os.path.exists("go"):
        time.sleep(0.01)
    os.makedirs("out", exist_ok=True)
    open("out/r.png", "w").write("img")
    print("KLRESULT out/r.png", flush=True)
    sys.exit(0)
while True:
    time.sleep(1)
)";

TEST(Jobs, NoProcessOfAJobOutlivesItsEnd) {
  auto cancel = [](kl::JobTable&, kl::EngineJob& job) { job.cancel(); };
  // Writes the file that a program started with "finish" waits for before it reports its result
  // and exits 0.
  auto go = [](kl::JobTable&, kl::EngineJob& job) { kl::test::write_text(fs::path(job.folder()) / "go", ""); };
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::chrono::milliseconds deadline;
    // Null where the job must end without help, by its deadline or because its reaper was killed.
    std::function<void(kl::JobTable&, kl::EngineJob&)> end;
    JobState state;
    std::string error;
  } cases[] = {
      {"cancelled", {}, 3600s, cancel, JobState::cancelled, ""},
      {"past its deadline", {}, 3s, nullptr, JobState::failed, "timed_out"},
      {"the shell exits",
       {},
       3600s,
       [](kl::JobTable& jobs, kl::EngineJob&) { jobs.kill_all(); },
       JobState::failed,
       "engine_failed"},
      {"its program ends well by itself", {"finish"}, 3600s, go, JobState::done, ""},
      // A signal the job's own stop did not send ended the program's watch.
      {"its program kills its reaper", {"kill-reaper"}, 3600s, nullptr, JobState::failed, "engine_failed"},
      {"its program stops its reaper, then is cancelled", {"stop-reaper"}, 3600s, cancel, JobState::cancelled, ""},
      {"its program stops its reaper, then ends well", {"stop-reaper", "finish"}, 3600s, go, JobState::done, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    JobWorld w;
    // The pid keeps test processes running at the same time apart, and the counter does the same
    // for the rows, so a search finds only this row's processes.
    const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(++n);
    // Must be set before start(), since the program and its descendants get the mark by inheriting
    // the environment.
    kl::test::ScopedEnv marked("KL_JOB_TREE_MARK", mark);
    auto folder = w.jobs.make_job_folder().value();
    auto job = w.jobs.register_job(folder, JobKind::render).value().second;
    // Written directly and not through engine(), which would put the shell's first line above the
    // Python one.
    auto program = w.dir.write("engines/escaping", escaping_job);
    fs::permissions(program, fs::perms::owner_all);
    w.jobs.start(job, program.string(), c.args, c.deadline);
    for (int i = 0; i < 6000 && !fs::exists(fs::path(folder) / "escaped"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(fs::path(folder) / "escaped")) << c.why;
    // The grandchild renames the finished file into place, so once "escaped" exists it holds the
    // whole pid.
    pid_t escaped = pid_t(std::stol(kl::test::read_text(fs::path(folder) / "escaped")));
    ASSERT_NE(::getsid(escaped), ::getsid(0)) << c.why;
    const auto before = marked_processes("KL_JOB_TREE_MARK=" + mark);
    // Proves that the search can see the escaped process. Without this, the empty list expected at
    // the end would also come from a mark that never arrived.
    ASSERT_NE(std::find(before.begin(), before.end(), escaped), before.end()) << c.why;
    // A program that killed its reaper is ended before it can say it turned.
    kl::test::write_text(fs::path(folder) / "turn", "");
    for (int i = 0; i < 6000 && !fs::exists(fs::path(folder) / "turned") && job->status().state == JobState::running;
         ++i)
      std::this_thread::sleep_for(10ms);
    // Taken before the job is told to end, so the limit below covers the whole stop.
    const auto asked = std::chrono::steady_clock::now();
    if (c.end) c.end(w.jobs, *job);
    auto s = JobWorld::wait_end(*job);
    // Its place back within the program's grace and the bound on the shell's wait for
    // its reaper (with room for a loaded machine); the deadline's case ends later.
    if (c.deadline == 3600s) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + kl::platform::Process::reaper_grace + 2s) << c.why;
    }
    EXPECT_EQ(s.state, c.state) << c.why;
    EXPECT_EQ(s.error, c.error) << c.why;
    // Gone by the time the job has ended, not merely signalled.
    EXPECT_EQ(marked_processes("KL_JOB_TREE_MARK=" + mark), std::vector<pid_t>{}) << c.why;
  }
}

// The process the shell started for a job, found among the marked ones as the shell's
// (this test's) own child.
pid_t own_child_among(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state parent ...", and the name may itself hold blanks or
    // brackets, so parsing starts from the last one. In "812 (sh) S 700 1" it is at index 7, the
    // state at 9 and the next blank at 10, so the number read from 11 is the parent, 700.
    auto close = line.rfind(')');
    if (close != std::string::npos && std::stol(line.substr(line.find(' ', close + 2) + 1)) == ::getpid()) return pid;
  }
  return 0;
}

// Even the process the shell waits for, wedged from outside the job, cannot keep the
// job's place: past the bound the shell kills it.
TEST(Jobs, AWedgedReaperCannotKeepTheJobsPlace) {
  JobWorld w;
  const std::string mark = "wedged-" + std::to_string(::getpid());
  kl::test::ScopedEnv marked("KL_JOB_TREE_MARK", mark);
  auto folder = w.jobs.make_job_folder().value();
  auto job = w.jobs.register_job(folder, JobKind::render).value().second;
  w.jobs.start(job, w.engine("engine", "echo started; exec sleep 600"), {}, 3600s);
  // The first log line shows that the program is running, so the process to be wedged exists by
  // then.
  for (int i = 0; i < 6000 && job->status().log.empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t keeper = own_child_among(marked_processes("KL_JOB_TREE_MARK=" + mark));
  // Zero means that no child was found. The test must stop there, because kill() with pid 0
  // signals the caller's own process group. SIGSTOP cannot be caught or ignored, so the process
  // can do nothing about the cancel that follows.
  ASSERT_GT(keeper, 0);
  ::kill(keeper, SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  job->cancel();
  auto s = JobWorld::wait_end(*job);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + kl::platform::Process::reaper_grace + 2s);
  EXPECT_EQ(s.state, JobState::cancelled);
  EXPECT_EQ(marked_processes("KL_JOB_TREE_MARK=" + mark), std::vector<pid_t>{});
}

TEST(Jobs, FloodingBothPipesNeverBlocksTheProgram) {
  JobWorld w;
  // Writes 20000 lines to each stream, far more than a pipe holds, so the script finishes only if
  // both are drained as it runs. The 3000000 zero bytes come without a line feed; the bare echo
  // ends that huge line so that KLRESULT starts a line of its own.
  auto ran = w.run(w.engine("engine",
                            "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done; "
                            "head -c 3000000 /dev/zero; echo; echo KLRESULT out/r.png"));
  EXPECT_EQ(ran.status.state, JobState::done);
  EXPECT_EQ(ran.status.log.size(), 40u);
}

TEST(Jobs, ACancelStopsTheProgramAndEndsCancelled) {
  JobWorld w;
  auto folder = w.jobs.make_job_folder().value();
  auto job = w.jobs.register_job(folder, JobKind::render).value().second;
  w.jobs.start(job, w.engine("engine", "trap '' TERM; echo started; sleep 600"), {}, 3600s);
  // "started" is printed after the trap is set, so the cancel meets a program that already ignores
  // SIGTERM.
  for (int i = 0; i < 6000 && job->status().log.empty(); ++i) std::this_thread::sleep_for(10ms);
  job->cancel();
  auto s = JobWorld::wait_end(*job);
  EXPECT_EQ(s.state, JobState::cancelled);
  // A cancel is not a failure, so no error code is left behind.
  EXPECT_EQ(s.error, "");
}

TEST(Jobs, IdsGrowAndTheTableIsBounded) {
  JobWorld w;
  std::vector<std::shared_ptr<kl::EngineJob>> running;
  // Half of them stop their reaper: that cannot keep their places once they are cancelled.
  auto hang = w.engine("hang", "sleep 600"), wedge = w.engine("wedge", "kill -STOP $PPID; sleep 600");
  for (std::uint64_t id = 1; id <= kl::JobTable::max_running; ++id) {
    auto folder = w.jobs.make_job_folder().value();
    auto reg = w.jobs.register_job(folder, JobKind::render).value();
    EXPECT_EQ(reg.first, id);
    // Odd ids get the plain sleeper and even ids the one that stops its reaper.
    w.jobs.start(reg.second, id % 2 ? hang : wedge, {}, 3600s);
    running.push_back(reg.second);
  }
  EXPECT_EQ(w.jobs.room_for_job().error(), "busy: too many engine jobs are running");
  // All are cancelled before any is waited for, so their grace periods overlap and do not add up.
  for (auto& job : running) job->cancel();
  for (auto& job : running) JobWorld::wait_end(*job);
  ASSERT_TRUE(w.jobs.room_for_job().ok());
  // Ids 1 to 8 filled the table, so the next is 9. The number also ties this test to a max_running
  // of 8.
  EXPECT_EQ(w.jobs.register_job(w.jobs.make_job_folder().value(), JobKind::render).value().first, 9u);
}

TEST(Jobs, LeftoverFoldersOfAnEarlierRunAreRemoved) {
  TempFolder dir;
  kl::Runtime runtime(1, 1);
  dir.write("engine-jobs/korvelin-engine-1-0000000000000001/out/x.png", "x");
  dir.write("engine-jobs/other", "kept");
  // The sweep happens during construction, so the leftovers have to be in place before this line.
  // It goes by name: the entry called "other" stays.
  kl::JobTable jobs(runtime, (dir / "engine-jobs").string());
  EXPECT_EQ(kl::test::names_in(dir / "engine-jobs"), std::vector<std::string>{"other"});
}

}  // namespace

namespace {

TEST(Jobs, AtExitEveryRunningGroupIsKilled) {
  JobWorld w;
  auto pidfile = w.dir / "hang.pid";
  auto folder = w.jobs.make_job_folder().value();
  auto job = w.jobs.register_job(folder, JobKind::render).value().second;
  // The final wait keeps the shell alive beside its background sleep, so the group has two members
  // when it is killed.
  w.jobs.start(job, w.engine("hang", "sleep 600 & echo $! > " + pidfile.string() + "; wait"), {}, 3600s);
  // Also makes sure that the sleep has been started before kill_all() is called.
  pid_t child = pid_in(pidfile);
  w.jobs.kill_all();
  EXPECT_TRUE(kltest::stopped_running(child));
  EXPECT_EQ(JobWorld::wait_end(*job).error, "engine_failed");  // a signal the job's own stop did not send
}

TEST(Jobs, AFullTableDropsItsOldestFailedJobWithItsFolder) {
  JobWorld w;
  auto failing = w.engine("fail", "exit 1");
  std::string first_folder;
  // Each run ends before the next begins, so the table fills up with failed jobs and the limit on
  // running ones is never reached.
  for (std::size_t i = 0; i < kl::JobTable::max_records; ++i) {
    auto ran = w.run(failing);
    if (i == 0) first_folder = ran.folder;
  }
  ASSERT_TRUE(w.jobs.find_job(1));
  // Asking for room is what drops the oldest record: job 1 is still found just before this call
  // and gone right after it.
  ASSERT_TRUE(w.jobs.room_for_job().ok());
  EXPECT_FALSE(w.jobs.find_job(1));
  EXPECT_TRUE(w.jobs.find_job(2));
  // The folder may disappear a little later than the record, so its removal is polled for.
  for (int i = 0; i < 6000 && fs::exists(first_folder); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(first_folder));
  // The 256 failed jobs used ids 1 to 256. Dropping job 1 does not free its id, so numbering goes
  // on at 257.
  EXPECT_EQ(w.jobs.register_job(w.jobs.make_job_folder().value(), JobKind::render).value().first, 257u);
}

}  // namespace
