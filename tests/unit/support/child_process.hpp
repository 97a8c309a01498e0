#pragma once
// This test program started again as a child process, for what a test cannot do in its
// own process: crash, or be killed while it holds a resource. The test file runs the
// child's part from a static initializer when the environment names it, before the
// tests' main, and never returns from it. Every wait has a deadline: a child that hangs
// is killed and reported, never waited for without end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kltest {

// Starts the child with exactly `environment`, its output going to the file `output`.
inline pid_t start_child(std::vector<std::string> environment, const std::string& output) {
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec: the parent has threads.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(program, argv, env.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

struct ChildEnd {
  bool ended = false;  // false: it hung and was killed at the deadline
  int signal = 0;      // the signal that ended it, if one did
};

inline ChildEnd wait_for_child(pid_t pid, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {true, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Waits (a minute at most) until the process no longer runs: ended and waiting for its
// reaper (a zombie), or gone.
inline bool stopped_running(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kltest
