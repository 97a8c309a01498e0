#pragma once
// Outside programs that stand in for devices and tools: started by a test, output read
// back, stopped (by their own process group) when the test is done.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.hpp"

extern char** environ;

namespace kltest {

// Runs a shell command and answers what it printed (standard output only).
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Hex digits in pairs; blanks between them are for the reader.
inline kl::Bytes from_hex(std::string hex) {
  std::erase(hex, ' ');
  kl::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes as a page sends them: a JSON array of numbers.
inline nlohmann::json json_bytes(const std::string& hex) { return nlohmann::json(from_hex(hex)); }

// Lines of hex the command printed, as byte strings.
inline std::vector<kl::Bytes> hex_lines(const std::string& command) {
  std::vector<kl::Bytes> out;
  std::string text = run_output(command);
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(from_hex(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// A program running in its own process group for the life of the object.
class Peer {
 public:
  explicit Peer(const std::string& command) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string c = "exec " + command;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), c.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits (up to a minute) until `ready` holds.
template <class F>
bool eventually(F ready, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// The words a bound's table row goes by in its failures.
inline std::string bound_row(std::size_t size, std::size_t k, std::size_t past) {
  return std::to_string(size) + "-byte messages, bound " + std::to_string(k) + " weights + " + std::to_string(past);
}

// A queue that a page does not read fills to `held` bytes and stays there: what the bound
// leaves out waits on its way.
template <class Queued>
void expect_held_at_the_bound(Queued queued, std::uint64_t held, const std::string& why) {
  EXPECT_TRUE(eventually([&] { return queued() >= held; }, std::chrono::seconds(20))) << why << ": " << queued();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(queued(), held) << why;
}

inline std::string source_path(const std::string& rel) { return std::string(KL_SOURCE_DIR) + "/" + rel; }

// Empty when the npm test tools (package.json, installed by `npm ci`) hold every package
// named; otherwise the sentence a test fails with at once, rather than after waiting for a
// peer that cannot start.
inline std::string npm_tools_missing(std::initializer_list<const char*> packages) {
  std::string missing;
  for (const char* name : packages) {
    if (::access(source_path(std::string("node_modules/") + name + "/package.json").c_str(), R_OK) == 0) continue;
    missing += missing.empty() ? name : std::string(", ") + name;
  }
  if (missing.empty()) return missing;
  return "the npm test tools are not installed (" + missing + "): run `npm ci` in " + KL_SOURCE_DIR +
         " (scripts/install-deps.sh does)";
}

}  // namespace kltest
