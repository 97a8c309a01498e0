// The parent of every program the shell runs: `korvelin-reaper <program> <argv0> <args...>`,
// started by the process runner with the program's descriptors, folder and environment
// already in place, and its socket to the shell on descriptor 3.
//
// A process group is not enough to end what a program started: a descendant that calls
// setsid() leaves it, and a double fork hands it to init, out of the shell's sight. The
// reaper marks itself a child subreaper, so every orphan below it, at any depth, becomes
// its child instead. Ending the job's tree is then a walk over its own children: kill them
// all, reap, and repeat until none is left (each killed one hands its children up to here).
//
// PR_SET_CHILD_SUBREAPER belongs to a whole process, and the shell has other children
// (WebKit's processes) whose orphans it must not collect: hence small processes of their
// own per program rather than the shell itself.
//
// They are two. The program's parent (the reaper proper) is within its reach: `kill -9
// $PPID` or `kill -STOP $PPID` is one line of shell. So the process the shell starts is a
// keeper, a subreaper too, whose only child is the reaper: a reaper killed hands the tree
// up to the keeper, which ends it at once; a reaper stopped is continued; a reaper that has
// not ended within a grace of the shell's asking is killed. The keeper leads the group the
// shell started, the reaper a group of its own, so that neither is in reach of the other's
// group signal.
//
// The tree ends when the program ends by itself, when the shell asks (the end of its
// writing on the socket) and when the shell is gone (the socket closes with it, however
// the shell ended).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/reaper/reaper.hpp"

namespace {

using kl::platform::reaper::Report;
using kl::platform::reaper::Request;
constexpr int shell = kl::platform::reaper::socket_fd;

void report(Report::Kind kind, int value) {
  Report r{kind, value};
  while (::send(shell, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Report end_of(int status) {
  if (WIFEXITED(status)) return {Report::exited, WEXITSTATUS(status)};
  return {Report::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL};
}

// SIGKILL to every live child of this process, found by the parent field of /proc/<pid>/stat
// (the children list needs a kernel option; this needs nothing).
void kill_children(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    char* close = std::strrchr(stat, ')');
    char state = 0;
    long parent = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) ::kill(pid_t(pid), SIGKILL);
  }
  ::closedir(proc);
}

// Ends every process below this one. Returns once none is left; the program's end, if it
// was still unreaped, goes to `program_end`.
void end_tree(pid_t program, Report& program_end, bool& program_reaped) {
  const pid_t self = ::getpid();
  for (;;) {
    kill_children(self);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;  // ECHILD: nothing below this process any more
      if (r == 0) break;
      if (r == program && !program_reaped) {
        program_end = end_of(status);
        program_reaped = true;
      }
    }
    // Children killed but not yet gone, or orphans just handed up: look again shortly.
    timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The reaper proper: starts the program and watches it and the shell until the program
// has ended or the shell asks for the end, then ends the tree and reports.
int reap_program(char** argv, const sigset_t& held) {
  // Out of the keeper's group, which the program finds as easily as its own parent's.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(Report::cannot_start, errno);
    return 127;
  }
  sigset_t none;
  sigemptyset(&none);
  int exits = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);

  int exec_error[2];
  if (exits < 0 || ::pipe2(exec_error, O_CLOEXEC) != 0) {
    report(Report::cannot_start, errno);
    return 127;
  }
  pid_t program = ::fork();
  if (program < 0) {
    report(Report::cannot_start, errno);
    return 127;
  }
  if (program == 0) {
    // The program leads a group of its own, as it would without this process, and
    // starts with nothing blocked.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[1], argv + 2);
    int e = errno;
    (void)!::write(exec_error[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_error[1]);
  int e = 0;
  ssize_t got;
  while ((got = ::read(exec_error[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(exec_error[0]);
  if (got == ssize_t(sizeof e)) {
    ::waitpid(program, nullptr, 0);
    report(Report::cannot_start, e);
    return 127;
  }
  report(Report::started, 0);

  Report program_end{Report::signalled, SIGKILL};
  bool program_reaped = false;
  while (!program_reaped) {
    pollfd watched[2] = {{shell, POLLIN, 0}, {exits, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents) {
      signalfd_siginfo info;
      while (::read(exits, &info, sizeof info) > 0) {
      }
      // Orphans handed up here end too, and are collected at once.
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(-1, &status, WNOHANG)) > 0)
        if (r == program) {
          program_end = end_of(status);
          program_reaped = true;
        }
    }
    if (program_reaped) break;
    if (watched[0].revents) {
      Request request;
      ssize_t n = ::recv(shell, &request, sizeof request, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n != ssize_t(sizeof request)) break;  // the shell asks for the end, or is gone
      if (request.signal > 0 && request.signal < NSIG) ::kill(-program, request.signal);
    }
  }
  end_tree(program, program_end, program_reaped);
  report(Report::Kind(program_end.kind), program_end.value);
  return 0;
}

long milliseconds_since(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// The keeper: waits for the reaper, continues it whenever it is stopped, kills it when it
// outstays the grace after the shell's asking, and then ends whatever the reaper left to
// it. A reaper killed before it reported is reported in its place, as killed.
int keep(pid_t reaper, const sigset_t& held) {
  int exits = ::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
  bool asked = false, killed = false;
  timespec asked_at{};
  siginfo_t ended{};
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, id_t(reaper), &info, WEXITED | WSTOPPED | WNOHANG);
    if (r != 0 && errno != EINTR) break;
    if (r == 0 && info.si_pid == reaper) {
      if (info.si_code != CLD_STOPPED) {
        ended = info;
        break;
      }
      ::kill(reaper, SIGCONT);
      continue;
    }
    int timeout = exits < 0 ? 20 : -1;
    if (asked && !killed) {
      long left = kl::platform::reaper::keeper_grace_ms - milliseconds_since(asked_at);
      if (left <= 0) {
        ::kill(reaper, SIGKILL);
        killed = true;
      } else if (timeout < 0 || left < timeout) {
        timeout = int(left);
      }
    }
    // Only the end of the shell's writing is watched here: its requests are the reaper's.
    pollfd watched[2] = {{exits, POLLIN, 0}, {asked ? -1 : shell, POLLRDHUP, 0}};
    if (::poll(watched, 2, timeout) < 0 && errno != EINTR) break;
    if (watched[0].revents) {
      signalfd_siginfo drained;
      while (::read(exits, &drained, sizeof drained) > 0) {
      }
    }
    if (watched[1].revents && !asked) {
      asked = true;
      ::clock_gettime(CLOCK_MONOTONIC, &asked_at);
    }
  }
  // A reaper that returned had ended its tree; one that was killed handed it up here.
  if (ended.si_code == CLD_EXITED) return ended.si_status;
  Report unused;
  bool none_to_watch = true;
  end_tree(0, unused, none_to_watch);
  report(Report::signalled, ended.si_code == 0 ? SIGKILL : ended.si_status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  ::fcntl(shell, F_SETFD, FD_CLOEXEC);
  // The group's SIGTERM is for the program; these processes end only when its tree has.
  // Exits are read from a signalfd, so SIGCHLD is blocked too.
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&held, s);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(Report::cannot_start, errno);
    return 127;
  }
  pid_t reaper = ::fork();
  if (reaper < 0) {
    report(Report::cannot_start, errno);
    return 127;
  }
  if (reaper == 0) return reap_program(argv, held);
  return keep(reaper, held);
}
