#pragma once
// Tests that need addresses and names of their own run in a child of this test program,
// made in new network, mount and process namespaces (whatever the child leaves running ends
// with it): the child registers its cases, the parent runs it and reads how they went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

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

}  // namespace kl::test
