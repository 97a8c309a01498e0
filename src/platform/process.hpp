#pragma once
// The shell's one way to run another program: engine jobs, printing and the AI tool
// all start theirs here. No shell is involved: the program gets exactly the given
// arguments. It starts with empty input, descriptors 0 to 2 only, default signal
// handling and a process group of its own.
//
// Every program the shell waits for runs below a reaper of its own (korvelin-reaper, a
// child subreaper): whatever the program starts, at any depth and whatever it does with
// its session or group, stays findable there, and ends when the program ends, when the
// shell ends the tree, and when the shell itself is gone. The reaper runs below a keeper
// that ends the tree when the program kills its reaper and continues a reaper it stopped;
// the keeper is the shell's child and reports the program's end as its own. The shell's
// wait for it after asking for the end is bounded: past the bound it is killed.
//
// The child is watched through a pidfd on the runtime's reactor and reaped by that
// pidfd: nothing in the shell waits for "any child" or ignores SIGCHLD, which would
// steal these exits.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.hpp"

namespace kl::platform {

struct ProcessLaunch {
  // An absolute path, or a bare name looked up in the absolute folders of PATH.
  std::string program;
  std::vector<std::string> args;  // after the program's own name, passed as they are
  // Set in the program's environment on top of the shell's own.
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: the shell's current folder
  // Standard output and error as pipes to the shell; otherwise the null device.
  bool read_output = true;
};

// How a program ended.
struct ProcessEnd {
  std::optional<int> code;  // its exit code when it exited by itself
  int signal = 0;           // the signal that ended it otherwise
};

// The absolute folders of PATH, in order. Relative entries (and the empty one, the
// current folder) are skipped: what they find depends on where the shell happens to
// stand, which may be a job folder a page filled.
std::vector<std::string> absolute_path_folders();
// The executable regular file a bare name names in those folders, or none.
std::optional<std::string> find_in_path(std::string_view name);

// Where the reaper is: beside the program, in the installed layout's library folder, and
// at the root of the build tree for a program run from inside it (the unit tests) or from
// a test build. An error when none is there.
Result<std::string> reaper_path();

class Process {
 public:
  // Starts the program; the error is the system's text. The output streams and the exit
  // are watched on `executor` (a strand when several coroutines share the process).
  static Result<std::unique_ptr<Process>> start(const ProcessLaunch& launch, boost::asio::any_io_executor executor);
  // A process that was never reaped has its tree ended and is reaped on the executor.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The id the shell reaps: the reaper's, or a detached program's own.
  pid_t pid() const { return pid_; }
  // The read ends of standard output and error; closed descriptors when the output is
  // not read.
  boost::asio::posix::stream_descriptor& out() { return out_; }
  boost::asio::posix::stream_descriptor& err() { return err_; }

  // Completes once the program has ended and, below a reaper, everything it started with
  // it. It stays a zombie until `reap`, so its process id cannot be given to another
  // process meanwhile.
  boost::asio::awaitable<void> ended();
  // Collects the ended program's status (waits for it if it has not ended). Once.
  ProcessEnd reap();
  // `ended`, then `reap`.
  boost::asio::awaitable<ProcessEnd> wait();

  // Any thread: a signal to the program's whole group. Nothing once it was reaped, since
  // its id may by then name something else.
  void signal_group(int signal);
  // Any thread: SIGKILL to every process of the program's tree, the program too, until
  // none is left; `ended` completes after that. A detached program's group only.
  void end_tree();
  // `end_tree`, then `ended`; a reaper not ended within `bound` (stopped, or wedged some
  // other way) is killed through its pidfd, and what it left ends as its socket closes.
  boost::asio::awaitable<void> end_tree_within(std::chrono::steady_clock::duration bound);
  // How long the shell waits for a reaper it asked to end its tree.
  static constexpr std::chrono::seconds reaper_grace{2};
  bool reaped() const;

 private:
  Process(pid_t pid, int pidfd, int reaper, boost::asio::any_io_executor executor);
  // `below_reaper` false: the program is the shell's own child (a detached start).
  static Result<std::unique_ptr<Process>> launch(const ProcessLaunch& launch, boost::asio::any_io_executor executor,
                                                 bool below_reaper);
  pid_t pid_;
  int reaper_socket_;  // the reaper's socket, -1 for a detached program
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::posix::stream_descriptor out_;
  boost::asio::posix::stream_descriptor err_;
  mutable std::mutex m_;  // reaping against signalling from other threads
  std::optional<ProcessEnd> end_;
  bool reaped_elsewhere_ = false;  // owned by the coroutine that reaps it
  friend Result<pid_t> start_detached(ProcessLaunch launch, boost::asio::any_io_executor executor);
};

// A program run to its end: its two outputs, each kept up to the run's limit (the rest
// is read and dropped, so a chatty program never stalls on a full pipe), and its end.
struct ProcessRun {
  std::string out, err;
  ProcessEnd end;
  bool cut_short = false;  // its bounds ended it
};

// How long a run may go on: past `limit` (zero: no limit), or once `stop` is asked for,
// the program's whole tree is ended and the run gives what came until then.
struct RunBounds {
  std::chrono::milliseconds limit{0};
  std::stop_token stop;
};

// Starts the program and reads both outputs at once until it has ended; the error is
// the start's. Its coroutine's executor watches the program: a strand, since the two
// outputs are read side by side.
boost::asio::awaitable<Result<ProcessRun>> run_to_end(ProcessLaunch launch, std::size_t output_limit,
                                                      RunBounds bounds = {});
// The same for a thread that may wait (the blocking pool): the outputs are read on a
// strand of `executor` while the caller waits. A runtime stopping meanwhile is an error.
Result<ProcessRun> run_to_end_waiting(const ProcessLaunch& launch, boost::asio::any_io_executor executor,
                                      std::size_t output_limit, RunBounds bounds = {});

// Starts a program nobody waits for (its output goes to the null device); it is still
// reaped when it ends, on `executor`. Gives its process id.
Result<pid_t> start_detached(ProcessLaunch launch, boost::asio::any_io_executor executor);

}  // namespace kl::platform
