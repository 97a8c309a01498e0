#include "engines/jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "engines/engine_table.hpp"
#include "files/file_ops.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::Process;

constexpr std::size_t log_lines_kept = 40;
constexpr std::size_t log_line_chars = 400;
// A line longer than this is cut: marker and renderer lines are short, and a program
// printing without line feeds must not grow the shell's memory.
constexpr std::size_t line_bytes_kept = 64 * 1024;
constexpr std::size_t read_size = 8192;
// After SIGTERM, the program's time to end before its group gets SIGKILL.
constexpr auto stop_grace = std::chrono::seconds(2);
// After the program's tree ended, its output's time to reach its end: a process outside
// the tree that was handed the pipes may hold them open, and must not keep the job running.
constexpr auto output_grace = std::chrono::seconds(2);

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  std::size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

std::optional<float> read_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero (the values the page's side reads).
    std::string text(s);
    v = std::strtof(text.c_str(), nullptr);
  }
  return v;
}

JobEvent log_event(std::string_view line) {
  return {JobEvent::Kind::log, 0, std::string(first_chars(line, log_line_chars))};
}

JobEvent progress_or_log(std::string_view line, std::optional<float> fraction) {
  if (fraction) return {JobEvent::Kind::progress, *fraction, {}};
  return log_event(line);
}

std::string error_code_of(std::string_view start_error) {
  return std::string(start_error.substr(0, start_error.find(':')));
}

// One stream read to its end (or until the job closes it), line by line, into events.
asio::awaitable<void> read_job_output(asio::posix::stream_descriptor& stream, EngineJob& job) {
  std::string line;
  bool cut = false;
  char buf[read_size];
  std::vector<JobEvent> events;
  stream.non_blocking(true);
  for (int reads = 0;; ++reads) {
    // Read while there is output, and go back to the reactor only when there is none: a
    // round through it per 8 KiB costs more than the lines do. Every 16 reads the strand
    // is offered to the other stream and to the watch, so a flood cannot hold off a stop.
    boost::system::error_code ec;
    std::size_t n = stream.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await stream.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (reads % 16 == 15) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::string_view data(buf, n);
    // The lines of one read are applied under one lock.
    events.clear();
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf);
      if (lf != std::string_view::npos && line.empty()) {
        events.push_back(classify_line(piece));  // a whole line inside the read
      } else {
        if (!cut) {
          std::size_t room = line_bytes_kept - line.size();
          line.append(piece.substr(0, room));
          cut = piece.size() > room;
        }
        if (lf == std::string_view::npos) break;
        events.push_back(classify_line(line));
        line.clear();
        cut = false;
      }
      data.remove_prefix(lf + 1);
    }
    job.apply(events);
    if (ec) break;
  }
  if (!line.empty()) job.apply(classify_line(line));
}

struct ProgramEnd {
  platform::ProcessEnd end;
  bool stopped = false;
};

asio::awaitable<void> wait_for_cancel(EngineJob& job, asio::steady_timer& woken) {
  if (job.cancel_asked()) co_return;
  boost::system::error_code ec;
  co_await woken.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Watches the program until it ended: a cancel or the deadline sends its group SIGTERM,
// and once it ended or after the grace its whole tree is killed, whatever left the group,
// before the program is reaped. The wait for that end is bounded too: a reaper that the
// program has wedged is killed, so the job's place is always given back.
asio::awaitable<ProgramEnd> watch_program(Process& p, EngineJob& job, std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto woken = std::make_shared<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
  job.on_cancel([executor, woken] { asio::post(executor, [woken] { woken->cancel(); }); });
  auto first = co_await (p.ended() || sleep_for(deadline) || wait_for_cancel(job, *woken));
  bool stopped = first.index() != 0;
  if (stopped) {
    p.signal_group(SIGTERM);
    co_await (p.ended() || sleep_for(stop_grace));
  }
  co_await p.end_tree_within(Process::reaper_grace);
  co_return ProgramEnd{p.reap(), stopped};
}

asio::awaitable<void> signal_after(bool& ended, asio::steady_timer& ended_signal) {
  boost::system::error_code ec;
  if (!ended) co_await ended_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await sleep_for(output_grace);
}

asio::awaitable<ProgramEnd> watch_then_signal(Process& p, EngineJob& job, std::chrono::milliseconds deadline,
                                              bool& ended, asio::steady_timer& ended_signal) {
  auto end = co_await watch_program(p, job, deadline);
  ended = true;
  ended_signal.cancel();
  co_return end;
}

}  // namespace

// --- Output lines ----------------------------------------------------------------------

std::optional<float> parse_fraction(std::string_view text) {
  std::string_view runs[2];
  std::size_t found = 0, i = 0;
  while (i < text.size() && found < 2) {
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > start) runs[found++] = text.substr(start, i - start);
  }
  if (found < 2) return std::nullopt;
  auto a = read_float(runs[0]), b = read_float(runs[1]);
  if (!a || !b || !(*b > 0) || !(*a <= *b)) return std::nullopt;
  return *a / *b;
}

JobEvent classify_line(std::string_view raw) {
  // Valid lines, nearly all of them, are read in place; only others are copied mended.
  std::string mended;
  std::string_view line = raw;
  if (!valid_utf8(raw)) line = mended = lossy_utf8(raw);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (starts_with(line, "KLPROGRESS ")) {
    if (auto v = read_float(trim(line.substr(11))); v && std::isfinite(*v))
      return {JobEvent::Kind::progress, std::clamp(*v, 0.0f, 1.0f), {}};
  } else if (starts_with(line, "KLRESULT ")) {
    return {JobEvent::Kind::result, 0, std::string(trim(line.substr(9)))};
  } else if (starts_with(line, "KLERROR ")) {
    std::string code;
    for (char c : trim(line.substr(8)))
      if (code.size() < 40 && (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
        code += c;
    return {JobEvent::Kind::error, 0, code.empty() ? "engine_failed" : code};
  }
  if (auto at = line.find("| Sample "); at != std::string_view::npos)
    return progress_or_log(line, parse_fraction(first_chars(line.substr(at + 9), 20)));
  if (auto at = line.find("| Rendering "); at != std::string_view::npos) {
    auto after = first_chars(line.substr(at + 12), 24);
    return progress_or_log(line,
                           after.find("samples") != std::string_view::npos ? parse_fraction(after) : std::nullopt);
  }
  return log_event(line);
}

std::string_view state_name(JobState state) {
  switch (state) {
    case JobState::running:
      return "running";
    case JobState::done:
      return "done";
    case JobState::failed:
      return "failed";
    case JobState::cancelled:
      return "cancelled";
  }
  return "failed";
}

// --- One job ---------------------------------------------------------------------------

EngineJob::Status EngineJob::status() const {
  std::lock_guard g(m_);
  return s_;
}

void EngineJob::cancel() {
  cancel_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard g(m_);
    wake = wake_;
  }
  if (wake) wake();
}

void EngineJob::on_cancel(std::function<void()> wake) {
  {
    std::lock_guard g(m_);
    wake_ = wake;
  }
  if (cancel_.load()) wake();
}

void EngineJob::apply(const JobEvent& event) {
  std::lock_guard g(m_);
  apply_locked(event);
}

void EngineJob::apply(const std::vector<JobEvent>& events) {
  if (events.empty()) return;
  std::lock_guard g(m_);
  for (const auto& e : events) apply_locked(e);
}

void EngineJob::apply_locked(const JobEvent& event) {
  switch (event.kind) {
    case JobEvent::Kind::progress:
      s_.progress = event.progress;
      break;
    case JobEvent::Kind::result:
      if (kind_ == JobKind::render) s_.result = event.text;
      break;
    case JobEvent::Kind::error:
      if (kind_ == JobKind::render) s_.error = event.text;
      break;
    case JobEvent::Kind::log:
      s_.log.push_back(event.text);
      if (s_.log.size() > log_lines_kept) s_.log.erase(s_.log.begin());
      break;
  }
}

void EngineJob::finish(const JobOutcome& outcome, const std::string& output) {
  bool output_there = false;
  if (kind_ == JobKind::slicer && outcome.code == 0 && !output.empty()) {
    struct stat st {};
    output_there = ::stat((folder_ + "/" + output).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::vector<std::function<void()>> at_end;
  {
    std::lock_guard g(m_);
    wake_ = nullptr;
    auto failed = [this](std::string_view error) {
      s_.state = JobState::failed;
      if (!error.empty()) s_.error = std::string(error);
    };
    if (!outcome.start_error.empty()) {
      failed(error_code_of(outcome.start_error));
    } else if (cancel_.load()) {
      s_.state = JobState::cancelled;
    } else if (!outcome.code) {
      // Ended by a signal: the deadline's own stop is a time-out; a signal the shell did
      // not send (a crash, a kill from elsewhere) is the engine failing.
      failed(s_.error.empty() ? (outcome.stopped ? "timed_out" : "engine_failed") : "");
    } else if (kind_ == JobKind::slicer) {
      if (output_there) {
        s_.state = JobState::done;
        s_.result = output;
        s_.progress = 1.0f;
      } else {
        failed("engine_failed");
      }
    } else if (!s_.error.empty()) {
      failed("");
    } else if (*outcome.code == 0 && s_.result) {
      s_.state = JobState::done;
      s_.progress = 1.0f;
    } else {
      failed(*outcome.code == 3 ? "script_failed" : "engine_failed");
    }
    at_end.swap(at_end_);
  }
  for (auto& f : at_end) f();
}

void EngineJob::when_ended(std::function<void()> remove) {
  {
    std::lock_guard g(m_);
    if (s_.state == JobState::running) return at_end_.push_back(std::move(remove));
  }
  remove();
}

// --- The table ---------------------------------------------------------------------------

struct JobTable::Running {
  std::mutex m;
  std::set<Process*> processes;
  bool closed = false;  // after kill_all: nothing more starts
};

void remove_job_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

JobTable::JobTable(Runtime& runtime, std::optional<std::string> root)
    : runtime_(runtime), root_(std::move(root)), groups_(std::make_shared<Running>()) {
  if (!root_) return;
  // Folders of an earlier run that ended without cleaning up; no job of this run exists.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*root_, ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), "korvelin-engine-")) remove_job_folder(it->path().string());
}

JobTable::~JobTable() { kill_all(); }

Status JobTable::room_locked() {
  if (running_ >= max_running) return fail("busy: too many engine jobs are running");
  if (jobs_.size() < max_records) return ok_status();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    auto state = it->second->status().state;
    if (state == JobState::failed || state == JobState::cancelled) {
      std::string folder = it->second->folder();
      jobs_.erase(it);
      if (!runtime_.spawn_blocking([folder] { remove_job_folder(folder); })) remove_job_folder(folder);
      return ok_status();
    }
  }
  return fail("busy: too many engine jobs are kept");
}

Status JobTable::room_for_job() {
  std::lock_guard g(m_);
  return room_locked();
}

Result<std::string> JobTable::make_job_folder() {
  if (!root_) return fail(engine_error("job_failed", "no data folder for engine jobs"));
  std::string root = *root_;
  if (int e = make_folders(root)) return fail(job_failed_error(e));
  ::chmod(root.c_str(), 0700);
  for (int attempt = 0;; ++attempt) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = now.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(nanos));
    std::string folder = root + "/korvelin-engine-" + std::to_string(::getpid()) + "-" + hex;
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return fail(job_failed_error(errno));
    }
    if (::mkdir((folder + "/out").c_str(), 0700) != 0) {
      int e = errno;
      remove_job_folder(folder);
      return fail(job_failed_error(e));
    }
    return folder;
  }
}

Result<std::pair<std::uint64_t, std::shared_ptr<EngineJob>>> JobTable::register_job(std::string folder, JobKind kind) {
  std::lock_guard g(m_);
  if (auto room = room_locked(); !room) return fail(room.error());
  auto job = std::make_shared<EngineJob>(std::move(folder), kind);
  std::uint64_t id = ++next_id_;
  jobs_[id] = job;
  ++running_;
  return std::pair{id, job};
}

std::shared_ptr<EngineJob> JobTable::find_job(std::uint64_t id) const {
  std::lock_guard g(m_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobTable::remove_job(std::uint64_t id) {
  std::lock_guard g(m_);
  jobs_.erase(id);
}

void JobTable::start(std::shared_ptr<EngineJob> job, std::string program, std::vector<std::string> args,
                     std::chrono::milliseconds deadline, std::string output) {
  auto strand = asio::make_strand(runtime_.executor());
  auto run = [](JobTable* table, std::shared_ptr<Running> groups, std::shared_ptr<EngineJob> job, std::string program,
                std::vector<std::string> args, std::chrono::milliseconds deadline,
                std::string output) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    JobOutcome outcome;
    // Started and listed under one lock: a kill_all either finds the program or comes
    // before it, and then nothing starts.
    std::unique_lock listed(groups->m);
    auto started = groups->closed ? Result<std::unique_ptr<Process>>(fail("the shell is closing"))
                                  : Process::start({program, args, {}, job->folder()}, executor);
    if (started) groups->processes.insert(started->get());
    listed.unlock();
    if (!started) {
      outcome.start_error = engine_error("cannot_start", "the program could not start: " + started.error());
    } else {
      Process& p = **started;
      bool ended = false;
      asio::steady_timer ended_signal(executor, std::chrono::steady_clock::time_point::max());
      auto both = co_await (
          watch_then_signal(p, *job, deadline, ended, ended_signal) &&
          ((read_job_output(p.out(), *job) && read_job_output(p.err(), *job)) || signal_after(ended, ended_signal)));
      const ProgramEnd& end = std::get<0>(both);
      {
        std::lock_guard g(groups->m);
        groups->processes.erase(&p);
      }
      outcome.code = end.stopped ? std::nullopt : end.end.code;
      outcome.stopped = end.stopped;
    }
    job->finish(outcome, output);
    std::lock_guard g(table->m_);
    --table->running_;
  };
  spawn_detached(strand,
                 run(this, groups_, std::move(job), std::move(program), std::move(args), deadline, std::move(output)),
                 "engine job");
}

void JobTable::kill_all() {
  std::lock_guard g(groups_->m);
  groups_->closed = true;
  for (Process* p : groups_->processes) p->end_tree();
}

}  // namespace kl
