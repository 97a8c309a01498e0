#pragma once
// Runs some of this test program's disabled cases again in a child, inside a private
// D-Bus session: with an unlocked gnome-keyring (a real Secret Service, no prompt), or on
// a bus that offers no services at all. GIO keeps one session bus per process, so a bus
// of its own needs a process of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

extern char** environ;

namespace kl::test {

struct BusRun {
  bool passed = false;
  std::string output;
};

enum class Bus { keyring, bare };

// Whether this process is such a child (the tests that only make sense there check it).
inline bool in_private_bus() { return std::getenv("KL_TEST_PRIVATE_BUS") != nullptr; }

inline BusRun run_in_private_bus(Bus bus, const std::string& filter) {
  TempFolder home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = (home / "output.txt").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=") || v.starts_with("HOME=") ||
        v.starts_with("XDG_"))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.str());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + home.str());
  env.push_back("KL_TEST_PRIVATE_BUS=1");
  const std::string gtest = "--gtest_filter=" + filter;
  std::vector<std::string> args;
  if (bus == Bus::keyring) {
    args = {"dbus-run-session",
            "--",
            "sh",
            "-c",
            "printf kl-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
            "--gtest_also_run_disabled_tests \"$1\"",
            self,
            gtest};
  } else {
    // No service folders: nothing can be activated, so no Secret Service ever answers.
    home.write("bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:tmpdir=" +
                   home.str() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    args = {"dbus-run-session",
            "--config-file=" + (home / "bus.conf").string(),
            "--",
            self,
            "--gtest_also_run_disabled_tests",
            gtest};
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {false, "dbus-run-session could not start"};
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, "the private bus run hung\n" + read_text(out)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = read_text(out);
  // A filter that matched nothing would pass without running anything.
  const bool ran =
      text.find("[  PASSED  ] 0 tests") == std::string::npos && text.find("[  PASSED  ]") != std::string::npos;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran, text};
}

}  // namespace kl::test
