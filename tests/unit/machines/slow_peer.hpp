#pragma once
// An HTTP peer that takes each request's head and then stops talking, or answers a byte at
// a time: a stand-in for a machine, an agent, a scanner or a provider gone slow. It listens
// on the address given (127.0.0.1 unless a test's namespace has others) until it goes.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.hpp"
#include "support/peers.hpp"

namespace kltest {

class SlowHttpPeer {
 public:
  // `gap`: none, the peer says nothing; otherwise a whole answer, one byte every `gap`.
  explicit SlowHttpPeer(std::optional<std::chrono::milliseconds> gap = std::nullopt,
                        kl::net::IpAddress at = kl::net::IpAddress::v4({127, 0, 0, 1}))
      : gap_(gap), listener_(kl::net::Socket::listen_tcp({at, 0}, 16).value()) {
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~SlowHttpPeer() {
    stopping_ = true;
    listener_.shutdown_both();
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->shutdown_both();
    }
    for (auto& t : serving_) t.join();
  }
  SlowHttpPeer(const SlowHttpPeer&) = delete;
  SlowHttpPeer& operator=(const SlowHttpPeer&) = delete;

  std::uint16_t port() const { return listener_.local_address()->port; }
  // Whether `n` request heads have come in (waits up to a minute for them).
  bool heard(int n) const {
    return eventually([&] { return heads_.load() >= n; });
  }

 private:
  void accept_all() {
    while (!stopping_) {
      auto conn = std::make_shared<kl::net::Socket>();
      kl::net::SocketAddress peer{};
      if (!listener_.accept(*conn, peer).ok()) return;
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      serving_.emplace_back([this, conn] { serve(*conn); });
    }
  }

  void serve(const kl::net::Socket& conn) {
    std::string head;
    std::uint8_t b;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (conn.read({&b, 1}).n != 1) return;
      head += char(b);
    }
    ++heads_;
    if (gap_) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
      answer += std::string(1000, 'x');
      for (char c : answer) {
        std::this_thread::sleep_for(*gap_);
        auto byte = std::uint8_t(c);
        if (stopping_ || !conn.write_all({&byte, 1}).ok()) return;
      }
    }
    // Held open, unread, until the client or the peer's end closes it.
    while (conn.read({&b, 1}).n == 1) {
    }
  }

  std::optional<std::chrono::milliseconds> gap_;
  kl::net::Socket listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> heads_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<kl::net::Socket>> conns_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

}  // namespace kltest
