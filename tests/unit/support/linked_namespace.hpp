#pragma once
// A second network namespace joined to the test's own by a veth pair ("va" here, "vb"
// there), for peers that must be another host: multicast and broadcast cross the link.
// Made inside a namespace the test already owns (own_namespaces.hpp); it ends with the
// object.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/peers.hpp"

namespace kl::test {

class LinkedNamespace {
 public:
  // `here` and `there` are the addresses of each end with their prefix ("10.77.0.1/24").
  LinkedNamespace(const std::string& here, const std::string& there)
      : holder_(std::make_unique<kltest::Peer>("unshare --net sleep 600")) {
    const auto ns = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    ready_ = kltest::eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(ns, ec) != std::filesystem::read_symlink("/proc/self/ns/net", ec);
    });
    prefix_ = "nsenter --net=" + ns + " ";
    ready_ = ready_ && sh("ip link add va type veth peer name vb netns " + std::to_string(holder_->pid())) &&
             sh("ip addr add " + here + " dev va && ip link set va up") &&
             sh(prefix_ + "sh -c 'ip link set lo up && ip addr add " + there + " dev vb && ip link set vb up'");
  }

  bool ready() const { return ready_; }
  // A shell command run in the other namespace.
  std::string there(const std::string& command) const { return prefix_ + command; }
  bool run_there(const std::string& command) const { return sh(there(command)); }
  // A process in the other namespace, for joining it (/proc/<pid>/ns/net).
  pid_t pid() const { return holder_->pid(); }

 private:
  static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::unique_ptr<kltest::Peer> holder_;
  std::string prefix_;
  bool ready_ = false;
};

}  // namespace kl::test
