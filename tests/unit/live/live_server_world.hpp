#pragma once
// A live server on 127.0.0.1 with a temporary site, and raw socket clients that send a request
// in pieces and read the whole answer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "live/net/server.hpp"
#include "support/temp_folder.hpp"

namespace kltest {

// A TCP client of 127.0.0.1 with blocking calls bounded by a minute.
class RawClient {
 public:
  // `source` picks this side's loopback address (127.0.0.0/8 is all on the loopback device).
  explicit RawClient(std::uint16_t port, in_addr_t source = htonl(INADDR_ANY)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != htonl(INADDR_ANY)) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = source;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or a minute passes).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `until` appears in what arrived, or the end.
  std::string read_until(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the server ended the connection (an end of stream or a reset) before the read's
  // minute passed, with nothing sent.
  bool ended_by_server() {
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct LiveServerWorld {
  kl::test::TempFolder dir;
  std::filesystem::path root = dir.path() / "site";
  std::optional<kl::live::net::LiveServerHandle> server;

  // `session` adjusts the session's configuration (its app is "halvoric"); with a `runtime`,
  // files are read and large frames opened on its pools, as in the program.
  explicit LiveServerWorld(kl::live::net::LiveNetLimits limits = {}, bool with_root = true,
                           const std::string& address = "127.0.0.1",
                           const std::function<void(kl::live::LiveServerConfig&)>& session = {},
                           kl::Runtime* runtime = nullptr) {
    std::filesystem::create_directories(root);
    kl::live::net::LiveServerStart start;
    start.config.app = "halvoric";
    if (session) session(start.config);
    if (with_root) start.root = root;
    start.limits = limits;
    start.runtime = runtime;
    start.bind = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0);
    auto started = kl::live::net::start_live_server_thread(std::move(start));
    if (started)
      server.emplace(std::move(*started));
    else
      error = started.error();
  }
  ~LiveServerWorld() {
    if (server) kl::live::net::stop_live_server(*server);
  }
  std::uint16_t port() const { return server->port(); }

  // One request sent in pieces; the whole answer.
  std::string exchange(const std::vector<std::string>& pieces) {
    RawClient c(port());
    for (auto& p : pieces) {
      if (!c.send(p)) break;
    }
    return c.read_all();
  }
  std::string exchange(const std::string& request) { return exchange(std::vector<std::string>{request}); }

  std::string error;
};

}  // namespace kltest
