#pragma once
// Engine jobs: the shell's table of them, one job's record, and the output-line protocol
// through which a job's program reports progress, its result and its error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kl {

class Runtime;

enum class JobState : std::uint8_t { running = 0, done = 1, failed = 2, cancelled = 3 };
std::string_view state_name(JobState state);

struct JobEvent {
  enum class Kind { progress, result, error, log };
  Kind kind = Kind::log;
  float progress = 0;
  std::string text;
};

// One output line (without its line feed) as the event it makes.
JobEvent classify_line(std::string_view line);
std::optional<float> parse_fraction(std::string_view text);

// How one program run ended.
struct JobOutcome {
  std::string start_error;  // not empty: the program could not start
  std::optional<int> code;  // its exit code, when it exited by itself
  bool stopped = false;     // the shell stopped it (cancel or deadline)
};

enum class JobKind { render, slicer };

class EngineJob {
 public:
  EngineJob(std::string folder, JobKind kind) : folder_(std::move(folder)), kind_(kind) {}
  const std::string& folder() const { return folder_; }
  JobKind kind() const { return kind_; }

  struct Status {
    JobState state = JobState::running;
    float progress = 0;
    std::string error;
    std::vector<std::string> log;
    std::optional<std::string> result;
  };
  Status status() const;

  // Sets the flag for good and wakes the runner.
  void cancel();
  bool cancel_asked() const { return cancel_.load(); }
  // The runner's wake-up for a cancel; called at once when the flag is already set.
  void on_cancel(std::function<void()> wake);

  // Applies one output event as the job's kind does (slicers take only progress and log).
  void apply(const JobEvent& event);
  void apply(const std::vector<JobEvent>& events);
  // Sets the final state by the kind's rules, once; `output` is a slicer's expected
  // result, relative to the job folder.
  void finish(const JobOutcome& outcome, const std::string& output = {});
  // `remove` runs once the job has ended: at once when it has.
  void when_ended(std::function<void()> remove);

 private:
  const std::string folder_;
  const JobKind kind_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex m_;
  Status s_;
  std::function<void()> wake_;
  std::vector<std::function<void()>> at_end_;
  void apply_locked(const JobEvent& event);
};

// The folder a job runs in and that its files are written to.
class JobTable {
 public:
  static constexpr std::size_t max_running = 8;
  static constexpr std::size_t max_records = 256;

  // `root`: the folder in the data folder that holds the job folders; none when there is
  // no data folder. Leftovers of earlier runs there are removed.
  JobTable(Runtime& runtime, std::optional<std::string> root);
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  Runtime& runtime() { return runtime_; }

  // Whether a job may start now: "busy: ..." when 8 run, or when the table is full even
  // after dropping its oldest failed or cancelled job (with its folder). Before any
  // folder is made.
  Status room_for_job();
  // korvelin-engine-<pid>-<16 hex> with its "out", made exclusively with mode 0700.
  Result<std::string> make_job_folder();
  // The job under the next id, counted as running; refused like `room_for_job`.
  Result<std::pair<std::uint64_t, std::shared_ptr<EngineJob>>> register_job(std::string folder, JobKind kind);
  std::shared_ptr<EngineJob> find_job(std::uint64_t id) const;
  void remove_job(std::uint64_t id);

  // Runs the program in the job's folder as a coroutine on the runtime: its output is
  // read as events, the deadline and a cancel stop it, and its end sets the job's state.
  void start(std::shared_ptr<EngineJob> job, std::string program, std::vector<std::string> args,
             std::chrono::milliseconds deadline, std::string output = {});

  // Exit: every running job's tree is killed, without waiting for anything; no job
  // starts its program afterwards.
  void kill_all();

 private:
  struct Running;
  Status room_locked();
  Runtime& runtime_;
  std::optional<std::string> root_;
  mutable std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<EngineJob>> jobs_;
  std::uint64_t next_id_ = 0;
  std::size_t running_ = 0;
  std::shared_ptr<Running> groups_;
};

// Removes a folder with everything in it (links removed, not followed); failures ignored.
void remove_job_folder(const std::string& folder);

}  // namespace kl
