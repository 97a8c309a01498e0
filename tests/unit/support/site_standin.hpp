/*
 * Starts a Python web server as a child process and talks to it through two files in a temporary
 * folder. The test writes the script file with the answers per route, and reads back the log file,
 * one JSON record a line. The constructor returns once the child has printed its port, so url() is
 * usable from then on. The destructor kills the child before the folder goes.
 */
#pragma once
// The website stand-in (tests/standin/site.py, Python's http.server on 127.0.0.1, or on
// another loopback address standing for another host) run as a child of the test:
// scripted answers per route, and every request it heard.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"

extern char** environ;

namespace kl::test {

class SiteStandIn {
 public:
  explicit SiteStandIn(bool tls = false, std::string host = "127.0.0.1") : host_(std::move(host)) {
    // An empty script is written before the child starts, so the path it is given names a file
    // that exists.
    script(nlohmann::json::object());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = std::string(KL_SOURCE_DIR) + "/tests/standin/site.py";
    std::vector<std::string> args{"python3", program, script_path(), log_path()};
    if (tls) args.push_back("--tls");
    if (host_ != "127.0.0.1") args.insert(args.end(), {"--host", host_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("python3 could not start");
    // The child's first output line is its port. If it exits without printing one, the pipe
    // closes, the read ends and the line stays empty.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the stand-in gave no port");
    port_ = std::stoi(line);
  }
  // Waiting after the kill reaps the child and makes sure it is gone before folder_, destroyed
  // after this body, is removed.
  ~SiteStandIn() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would kill and reap the same child a second time.
  SiteStandIn(const SiteStandIn&) = delete;
  SiteStandIn& operator=(const SiteStandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }

  // {"routes": {"POST /path": [answer, ...]}}; see site.py.
  void script(const nlohmann::json& routes) {
    // Written aside and renamed into place within one folder, so a reader finds the old script or
    // the whole new one, not half of it.
    const auto tmp = folder_ / "script.tmp";
    write_text(tmp, nlohmann::json{{"routes", routes}}.dump());
    std::filesystem::rename(tmp, script_path());
  }

  // Every request heard so far (and the "sent" records of sized answers).
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (auto& r : log())
      if (r.contains("method")) out.push_back(r);
    return out;
  }
  // Waits (up to a minute) until a record satisfies `match`.
  template <class F>
  bool wait_for(F match) const {
    // 6000 rounds of 10 ms make the minute; rereading the whole log in each round comes on top.
    for (int i = 0; i < 6000; ++i) {
      for (auto& r : log())
        if (match(r)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string script_path() const { return (folder_ / "script.json").string(); }
  std::string log_path() const { return (folder_ / "log.jsonl").string(); }
  std::string host_;
  TempFolder folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kl::test
