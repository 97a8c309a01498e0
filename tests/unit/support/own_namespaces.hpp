#pragma once
// Tests that need addresses and names of their own run in a child of this test program,
// made in new network, mount and process namespaces (whatever the child leaves running ends
// with it): the child registers its cases, the parent runs it and reads how they went.
// Tests that only bind fixed ports enter a network namespace of their own in-process.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "support/temp_folder.hpp"

namespace kl::test {

struct NamespaceCase {
  const char* name;
  void (*body)();
};

class NamespaceCaseTest : public ::testing::Test {
 public:
  explicit NamespaceCaseTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// In the child, after it set up its namespace: the cases for gtest's main.
inline void register_namespace_cases(const char* suite, std::initializer_list<NamespaceCase> cases) {
  for (const auto& c : cases)
    ::testing::RegisterTest(suite, c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [body = c.body]() -> ::testing::Test* { return new NamespaceCaseTest(body); });
}

// Runs `suite`'s cases in the child, which finds `dir` in the variable `env_name`; the
// child's whole output, ending with "exit <status>".
inline std::string run_in_own_namespaces(const std::string& env_name, const std::string& dir,
                                         const std::string& suite) {
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "this test program could not be found";
  const std::string log = dir + "/child.txt";
  const std::string command = env_name + "=" + dir +
                              " unshare --net --mount --pid --fork --mount-proc --kill-child -- " + exe +
                              " --gtest_filter='" + suite + ".*' > " + log + " 2>&1; echo \"exit $?\" >> " + log;
  [[maybe_unused]] int status = std::system(command.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In the child of `run_in_own_namespaces` (the variable `env_name` is set): runs `setup`, a
// shell command that readies the namespace, and registers `suite`'s cases; false in the parent.
// A setup that fails ends the child with status 4, which the parent reports.
inline bool namespace_child(const char* env_name, const std::string& setup, const char* suite,
                            std::initializer_list<NamespaceCase> cases) {
  if (!std::getenv(env_name)) return false;
  if (std::system(setup.c_str()) != 0) _exit(4);
  register_namespace_cases(suite, cases);
  return true;
}

// Runs `suite` in its own namespaces and expects the child's `passed` line ("[  PASSED  ] 3
// tests.") and its clean end.
inline void expect_passed_in_own_namespaces(const std::string& env_name, const std::string& suite,
                                            const std::string& passed) {
  TempFolder dir;
  const auto out = run_in_own_namespaces(env_name, dir.str(), suite);
  EXPECT_NE(out.find(passed), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

// Moves the calling process into a network namespace of its own, with its loopback up, for
// tests that bind fixed ports: parallel tests, and anything else on this machine, keep
// theirs. Called before the test makes threads (a runtime), which then share it. Empty when
// done, else why not.
inline std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "no socket";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  ::close(s);
  return up ? "" : "loopback would not come up";
}

}  // namespace kl::test
