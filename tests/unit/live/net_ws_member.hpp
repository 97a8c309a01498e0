#pragma once
// A live server's WebSocket member on a raw socket, for tests that set how fast the server's
// writes to it may move: its receive buffer is fixed before it connects (so the system does not
// grow it), and it reads only as much as the test asks. Also the test's views of what the system
// and the heap hold: a server port's unsent bytes in the kernel, and the process's allocated bytes.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts what it has handed out; this compiler ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "live/msg/envelope.hpp"

namespace kltest {

class RawWsMember {
 public:
  RawWsMember(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string head = "GET /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_raw(head)) return;
    // Byte by byte: whatever follows the answer's head is the first frame.
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer += c;
    upgraded_ = answer.starts_with("HTTP/1.1 101");
  }
  ~RawWsMember() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWsMember(const RawWsMember&) = delete;
  RawWsMember& operator=(const RawWsMember&) = delete;

  bool upgraded() const { return upgraded_; }

  // One binary message, masked as a client's must be.
  bool send(const kl::live::Envelope& envelope) {
    const auto payload = kl::live::encode_envelope(envelope);
    std::string frame{'\x82'};
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (payload.size() < 126) {
      frame += char(0x80 | payload.size());
    } else {
      frame += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += char(std::uint64_t(payload.size()) >> (8 * i));
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
    return send_raw(frame);
  }

  // Reads at most `most` bytes, waiting for them only when `wait`; false once the server has
  // ended the connection (its end of stream or a reset).
  bool read(std::size_t most, bool wait = false) {
    if (ended_) return false;
    std::string buf(most, '\0');
    auto n = ::recv(fd_, buf.data(), most, wait ? 0 : MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      ended_ = true;
      error = n < 0 ? errno : 0;
      return false;
    }
    pending_.append(buf, 0, static_cast<std::size_t>(n));
    bytes_read += static_cast<std::size_t>(n);
    take_frames();
    return true;
  }
  // Without reading anything: false once the server has ended the connection.
  bool open() {
    if (ended_) return false;
    char c = 0;
    auto n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n > 0) return true;
    ended_ = true;
    return false;
  }
  bool ended() const { return ended_; }

  // The kinds of the envelopes read so far, in order.
  std::vector<std::string> kinds;
  std::size_t count(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& k : kinds) n += k == kind;
    return n;
  }
  std::uint64_t client_id = 0;
  std::size_t bytes_read = 0;
  // The system's error when the connection ended with one (a reset: ECONNRESET).
  int error = 0;

 private:
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The server's frames are unmasked and never fragmented.
  void take_frames() {
    for (;;) {
      if (pending_.size() < 2) return;
      const auto* p = reinterpret_cast<const std::uint8_t*>(pending_.data());
      std::size_t at = 2;
      std::uint64_t length = p[1] & 0x7f;
      if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (pending_.size() < 2 + extra) return;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | p[2 + i];
        at += extra;
      }
      if (pending_.size() < at + length) return;
      if ((p[0] & 0x0f) == 0x2) {
        auto e = kl::live::decode_envelope(kl::live::ByteView(p + at, length));
        kinds.push_back(e ? e->t : "undecodable");
        if (e && e->t == "welcome") client_id = kl::live::msg_get_u64(e->b, "c").value_or(0);
      } else if ((p[0] & 0x0f) == 0x8) {
        kinds.push_back("(close)");
      }
      pending_.erase(0, at + length);
    }
  }

  int fd_ = -1;
  bool upgraded_ = false;
  bool ended_ = false;
  std::string pending_;
};

// The bytes the system still holds to send on the TCP sockets of this network whose local port
// is `port` (a server's own connections), as /proc/net/tcp shows them.
inline std::size_t kernel_unsent(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::size_t unsent = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    unsent += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return unsent;
}

// What the process's heap has handed out and not taken back.
inline std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace kltest
