#pragma once
// POSIX TCP and UDP sockets with the system's error texts. Sockets block, with read and
// write time-outs set on the socket; a read or write that times out fails with EAGAIN,
// which `timed_out` tells apart.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/fd_io.hpp"
#include "base/result.hpp"
#include "platform/net/address.hpp"

namespace kl::net {

using Millis = std::chrono::milliseconds;

// The outcome of one read, write or receive: a byte count, or the system's error number.
struct Io {
  std::size_t n = 0;
  int error = 0;

  bool ok() const { return error == 0; }
  bool timed_out() const;  // would block, or the time-out passed
  std::string text() const;
};

// The system's text for an error number.
std::string system_text(int error);

class Socket {
 public:
  Socket() = default;
  explicit Socket(Fd fd) : fd_(std::move(fd)) {}

  // TCP connect that gives up after `timeout`.
  static Result<Socket> connect_tcp(const SocketAddress& to, Millis timeout);
  // A TCP listener on `at` (port 0: the system chooses).
  static Result<Socket> listen_tcp(const SocketAddress& at, int backlog);
  // A UDP socket bound to `at` (port 0: the system chooses).
  static Result<Socket> bind_udp(const SocketAddress& at);

  // One connection from a non-blocking listener into `conn`; EAGAIN when none waits.
  Io accept(Socket& conn, SocketAddress& peer) const;

  Status set_no_delay(bool on) const;
  Status set_broadcast(bool on) const;
  Status set_nonblocking(bool on) const;
  // A zero duration waits without end, as the system's own setting does.
  Status set_read_timeout(Millis t) const;
  Status set_write_timeout(Millis t) const;
  Result<SocketAddress> local_address() const;

  Io read(std::span<std::uint8_t> into) const;
  // Writes every byte (or fails); never raises SIGPIPE.
  Io write_all(std::span<const std::uint8_t> bytes) const;
  Io send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) const;
  // One datagram; a longer one is cut to the buffer.
  Io receive_from(std::span<std::uint8_t> into, SocketAddress& from) const;

  // Both directions; ends a read blocked in another thread. Errors are of no interest.
  void shutdown_both() const;
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  Fd fd_;
};

}  // namespace kl::net
