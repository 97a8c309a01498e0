#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kl/build_config.hpp"

#include "base/detached.hpp"
#include "base/fd_io.hpp"
#include "base/fs.hpp"
#include "platform/reaper/reaper.hpp"

extern char** environ;

namespace kl::platform {

namespace asio = boost::asio;

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment the program gets: the shell's own, with the additions set.
std::vector<std::string> program_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : additions) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : additions) out.push_back(key + "=" + value);
  return out;
}

// posix_spawn's attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

// Whether `path` (a resolved one) is in the build tree this program was built in.
bool within_build_tree(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string tree = std::filesystem::weakly_canonical(KL_BUILD_TREE, ec).string() + "/";
  return !ec && path.string().compare(0, tree.size(), tree) == 0;
}

int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfd_kill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Completes once the process behind `watched` has ended; when it has not within `bound`,
// it is killed first.
asio::awaitable<void> ended_within(asio::posix::stream_descriptor& watched, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ended_ec, timer_ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto first = co_await (watched.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ended_ec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (first.index() == 0) co_return;
  pidfd_kill(watched.native_handle());
  co_await watched.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ended_ec));
}

asio::awaitable<void> reap_when_ended(std::unique_ptr<Process> process) { co_await process->wait(); }

asio::awaitable<void> reap_pidfd(int pidfd) {
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  watched.assign(pidfd, ec);
  if (ec) {
    ::close(pidfd);
    co_return;
  }
  co_await ended_within(watched, Process::reaper_grace);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), id_t(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// One output to its end, keeping at most `limit` bytes of it.
asio::awaitable<void> read_kept(asio::posix::stream_descriptor& stream, std::string& kept, std::size_t limit) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    kept.append(buf, std::min(n, limit - std::min(limit, kept.size())));
    if (ec) co_return;
  }
}

// The reaper's program and the socket pair it reports on: the reaper's end is handed to it
// as `reaper::socket_fd`.
struct ReaperLink {
  std::string program;
  Fd shell_end, reaper_end;
};

Result<ReaperLink> open_reaper_link() {
  auto found = reaper_path();
  if (!found) return fail(found.error());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail(system_error_text(errno));
  ReaperLink link{std::move(*found), Fd(pair[0]), Fd(pair[1])};
  // Moved off the number it is handed on as, so that its dup2 below really copies it.
  if (link.reaper_end.get() == reaper::socket_fd)
    link.reaper_end = Fd(::fcntl(link.reaper_end.get(), F_DUPFD_CLOEXEC, 10));
  if (!link.reaper_end.valid()) return fail(system_error_text(errno));
  return link;
}

struct OutputPipes {
  Fd out_read, out_write, err_read, err_write;
};

Result<OutputPipes> open_output_pipes() {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(system_error_text(e));
  }
  return OutputPipes{Fd(out_pipe[0]), Fd(out_pipe[1]), Fd(err_pipe[0]), Fd(err_pipe[1])};
}

// The child's side: what its descriptors 0 to 2 are, where it starts, that it keeps none
// of the shell's other descriptors (but the reaper's socket, `reaper_end` unless -1), and
// that it starts with no signal blocked or handled, as the leader of a group of its own.
void set_up_child(SpawnSetup& s, const ProcessLaunch& launch, const OutputPipes* output, int reaper_end) {
  ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    ::posix_spawn_file_actions_adddup2(&s.actions, output->out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&s.actions, output->err_write.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!launch.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&s.actions, launch.cwd.c_str());
  if (reaper_end >= 0) ::posix_spawn_file_actions_adddup2(&s.actions, reaper_end, reaper::socket_fd);
  // Descriptors the shell opened without O_CLOEXEC (a library's) stay behind as well.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, reaper_end >= 0 ? reaper::socket_fd + 1 : 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  // Every signal back to its default: the shell's own handlers and ignored signals
  // (a SIGPIPE ignored by a library) would otherwise reach the program.
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  ::posix_spawnattr_setpgroup(&s.attr, 0);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// The child's arguments: the reaper's and the program's paths first when it runs below the
// reaper, then the program's own name as it was asked for, as a shell gives it: programs
// print it in their messages ("lp: …"), and those reach the pages.
std::vector<std::string> child_arguments(const ProcessLaunch& launch, const std::string& program,
                                         const ReaperLink* reaper) {
  std::vector<std::string> out;
  if (reaper) {
    out.push_back(reaper->program);
    out.push_back(program);
  }
  out.push_back(launch.program);
  for (const auto& a : launch.args) out.push_back(a);
  return out;
}

// The texts' pointers with the null that ends them, for exec.
std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void collect_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The reaper answers once the program's exec has gone one way or the other, as quick as
// posix_spawn itself returns.
Status reaper_started(int shell_end, pid_t pid) {
  reaper::Report report;
  ssize_t n;
  while ((n = ::recv(shell_end, &report, sizeof report, 0)) < 0 && errno == EINTR) {
  }
  if (n == ssize_t(sizeof report) && report.kind == reaper::Report::started) return ok_status();
  collect_child(pid);
  bool told = n == ssize_t(sizeof report) && report.kind == reaper::Report::cannot_start;
  return fail(system_error_text(told ? report.value : ECHILD));
}

}  // namespace

std::vector<std::string> absolute_path_folders() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
  }
  return folders;
}

std::optional<std::string> find_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  for (std::string candidate : absolute_path_folders()) {
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> reaper_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::filesystem::path> places;
  if (!ec) {
    places.push_back(self.parent_path() / "korvelin-reaper");
    places.push_back(self.parent_path().parent_path() / "lib" / "korvelin-studio" / "korvelin-reaper");
  }
  places.emplace_back(KL_REAPER_INSTALL_PATH);
  // The unit tests run from a folder of their own in the build tree, in every build; an
  // installed program lives outside it and never looks there, but a test build may be run
  // from elsewhere.
  if (build::test_build || (!ec && within_build_tree(self))) places.emplace_back(KL_REAPER_BUILD_PATH);
  for (const auto& p : places)
    if (is_executable_file(p.string())) return p.string();
  return fail("the shell's korvelin-reaper is missing");
}

Process::Process(pid_t pid, int pidfd, int reaper, asio::any_io_executor executor)
    : pid_(pid), reaper_socket_(reaper), pidfd_(executor, pidfd), out_(executor), err_(executor) {}

Process::~Process() {
  if (!reaped()) end_tree();
  if (reaper_socket_ >= 0) ::close(reaper_socket_);
  if (reaped()) return;
  // A reaper dropped unrun (the runtime stopping at exit) leaves the zombie to the
  // process's end: handing it on again would never end.
  if (reaped_elsewhere_) return;
  // The zombie is collected where it is watched, without holding this thread. The
  // descriptor is handed on as a number: a runtime already stopping never runs the
  // reaper, and then nothing may register it with the reactor again.
  auto executor = pidfd_.get_executor();
  spawn_detached(executor, reap_pidfd(pidfd_.release()), "process reaper");
}

Result<std::unique_ptr<Process>> Process::start(const ProcessLaunch& launch, asio::any_io_executor executor) {
  return Process::launch(launch, std::move(executor), true);
}

Result<std::unique_ptr<Process>> Process::launch(const ProcessLaunch& launch, asio::any_io_executor executor,
                                                 bool below_reaper) {
  std::string program = launch.program;
  if (program.empty() || program.front() != '/') {
    auto found = find_in_path(program);
    if (!found) return fail(system_error_text(ENOENT));
    program = std::move(*found);
  }
  if (program.find('\0') != std::string::npos || launch.cwd.find('\0') != std::string::npos)
    return fail(system_error_text(EINVAL));
  std::optional<ReaperLink> reaper;
  if (below_reaper) {
    auto opened = open_reaper_link();
    if (!opened) return fail(opened.error());
    reaper = std::move(*opened);
  }
  std::optional<OutputPipes> output;
  if (launch.read_output) {
    auto opened = open_output_pipes();
    if (!opened) return fail(opened.error());
    output = std::move(*opened);
  }

  SpawnSetup s;
  set_up_child(s, launch, output ? &*output : nullptr, reaper ? reaper->reaper_end.get() : -1);
  std::vector<std::string> env = program_environment(launch.env);
  std::vector<std::string> args = child_arguments(launch, program, reaper ? &*reaper : nullptr);
  std::vector<char*> envp = exec_pointers(env), argv = exec_pointers(args);
  pid_t pid = 0;
  const std::string& spawned = reaper ? reaper->program : program;
  int started = ::posix_spawn(&pid, spawned.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (started != 0) return fail(system_error_text(started));
  if (reaper) {
    reaper->reaper_end = Fd();
    if (auto ok = reaper_started(reaper->shell_end.get(), pid); !ok) return fail(ok.error());
  }
  // Nothing else reaps, so the pid names this child until it is collected below.
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    collect_child(pid);
    return fail(system_error_text(e));
  }
  std::unique_ptr<Process> p(new Process(pid, pidfd, reaper ? reaper->shell_end.release() : -1, executor));
  if (output) {
    boost::system::error_code ec;
    p->out_.assign(output->out_read.get(), ec);
    (void)output->out_read.release();
    p->err_.assign(output->err_read.get(), ec);
    (void)output->err_read.release();
    p->out_.non_blocking(true, ec);
    p->err_.non_blocking(true, ec);
  }
  return p;
}

asio::awaitable<void> Process::ended() {
  if (reaped()) co_return;
  boost::system::error_code ec;
  // A pidfd reads as ready once its process has ended; it is not read.
  co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

ProcessEnd Process::reap() {
  std::lock_guard g(m_);
  if (end_) return *end_;
  siginfo_t info{};
  int r;
  while ((r = ::waitid(static_cast<idtype_t>(P_PIDFD), id_t(pidfd_.native_handle()), &info, WEXITED)) != 0 &&
         errno == EINTR) {
  }
  ProcessEnd end;
  if (r == 0 && info.si_code == CLD_EXITED)
    end.code = info.si_status;
  else if (r == 0)
    end.signal = info.si_status;
  // The program's own end, which the reaper sent before it ended; a reaper killed from
  // elsewhere sent none, and its own end stands.
  reaper::Report report;
  if (reaper_socket_ >= 0 && ::recv(reaper_socket_, &report, sizeof report, MSG_DONTWAIT) == ssize_t(sizeof report)) {
    if (report.kind == reaper::Report::exited) end = {report.value, 0};
    if (report.kind == reaper::Report::signalled) end = {std::nullopt, report.value};
  }
  end_ = end;
  boost::system::error_code ec;
  pidfd_.close(ec);
  return end;
}

asio::awaitable<ProcessEnd> Process::wait() {
  co_await ended();
  co_return reap();
}

void Process::signal_group(int signal) {
  std::lock_guard g(m_);
  if (end_) return;
  if (reaper_socket_ < 0) {
    ::killpg(pid_, signal);
    return;
  }
  reaper::Request request{signal};
  (void)::send(reaper_socket_, &request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Process::end_tree() {
  std::lock_guard g(m_);
  if (end_) return;
  if (reaper_socket_ < 0)
    ::killpg(pid_, SIGKILL);
  else
    ::shutdown(reaper_socket_, SHUT_WR);
}

asio::awaitable<void> Process::end_tree_within(std::chrono::steady_clock::duration bound) {
  end_tree();
  if (reaped()) co_return;
  co_await ended_within(pidfd_, bound);
}

bool Process::reaped() const {
  std::lock_guard g(m_);
  return end_.has_value();
}

asio::awaitable<Result<ProcessRun>> run_to_end(ProcessLaunch launch, std::size_t output_limit, RunBounds bounds) {
  using namespace asio::experimental::awaitable_operators;
  launch.read_output = true;
  auto executor = co_await asio::this_coro::executor;
  auto started = Process::start(launch, executor);
  if (!started) co_return fail(started.error());
  ProcessRun run;
  Process& p = **started;
  std::atomic<bool> cut{false};
  auto cut_short = [&p, &cut] {
    cut = true;
    p.end_tree();
  };
  std::stop_callback on_stop(bounds.stop, cut_short);
  // The program's end is awaited with its outputs: one that closes them and goes on
  // running is still bounded.
  auto to_end = read_kept(p.out(), run.out, output_limit) && read_kept(p.err(), run.err, output_limit) && p.ended();
  if (bounds.limit.count() > 0) {
    asio::steady_timer limit(executor, bounds.limit);
    boost::system::error_code ec;
    auto first = co_await (std::move(to_end) || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 1) cut_short();
  } else {
    co_await std::move(to_end);
  }
  // A tree cut short ends within the reaper's grace, whatever its program did to the reaper.
  if (cut) co_await p.end_tree_within(Process::reaper_grace);
  run.end = co_await p.wait();
  run.cut_short = cut;
  co_return run;
}

Result<ProcessRun> run_to_end_waiting(const ProcessLaunch& launch, asio::any_io_executor executor,
                                      std::size_t output_limit, RunBounds bounds) {
  auto result = std::make_shared<std::promise<Result<ProcessRun>>>();
  auto done = result->get_future();
  spawn_detached(
      asio::make_strand(executor),
      [launch, output_limit, bounds, result]() -> asio::awaitable<void> {
        result->set_value(co_await run_to_end(launch, output_limit, bounds));
      },
      "process run");
  // A runtime stopping (at exit) runs no more of the run, and joins this thread after its
  // workers: waiting on would hold the stop for good.
  const auto* io = executor.target<asio::io_context::executor_type>();
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (io && io->context().stopped()) return fail("the runtime stopped");
  return done.get();
}

Result<pid_t> start_detached(ProcessLaunch launch, asio::any_io_executor executor) {
  launch.read_output = false;
  // Not below a reaper: what it opens (a viewer) is the person's and outlives the shell.
  auto started = Process::launch(launch, executor, false);
  if (!started) return fail(started.error());
  pid_t pid = (*started)->pid();
  (*started)->reaped_elsewhere_ = true;
  spawn_detached(executor, reap_when_ended(std::move(*started)), "process reaper");
  return pid;
}

}  // namespace kl::platform
