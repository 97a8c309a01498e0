/*
 * Opens, connects and listens on sockets, and moves bytes over them, by thin calls into the
 * system. The opening functions build a descriptor through one helper and hand back an owning
 * Socket, so an early return on failure closes it. Set-up failures come back as the system's text,
 * while accept, read, write and datagram calls return the raw error number in an Io, which lets a
 * caller tell a time-out from a broken connection. Calls interrupted by a signal are repeated
 * there rather than reported.
 */
#include "platform/net/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/net/wait_place.hpp"

namespace kl::net {

namespace {

int family_of(const SocketAddress& a) { return a.ip.is_v4() ? AF_INET : AF_INET6; }

// The type may carry SOCK_NONBLOCK as well. Close-on-exec is set in the same call, so a program
// started by another thread in between cannot inherit the descriptor.
Result<Socket> make(const SocketAddress& a, int type) {
  int fd = ::socket(family_of(a), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_text(errno));
  return Socket(Fd(fd));
}

Status status_of(int rc) {
  if (rc < 0) return fail(system_text(errno));
  return ok_status();
}

// Splits the duration into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
// 500000 us.
Status set_timeout(int fd, int option, Millis t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  return status_of(::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv));
}

Status set_flag(int fd, int level, int option, bool on) {
  int v = on ? 1 : 0;
  return status_of(::setsockopt(fd, level, option, &v, sizeof v));
}

}  // namespace

// A passed SO_RCVTIMEO or SO_SNDTIMEO shows as EAGAIN, the same number a non-blocking socket gives
// when nothing is ready.
bool Io::timed_out() const { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

std::string Io::text() const { return system_text(error); }

std::string system_text(int error) {
  char buf[256];
  // The GNU form answers a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

// The socket starts non-blocking so that poll, not the system's own connect time-out, bounds the
// wait.
Result<Socket> Socket::connect_tcp(const SocketAddress& to, Millis timeout) {
  if (auto here = wait_allowed_here("a connect"); !here) return fail(here.error());
  auto s = make(to, SOCK_STREAM | SOCK_NONBLOCK);
  if (!s) return s;
  sockaddr_storage sa;
  socklen_t len = to.to_sockaddr(sa);
  if (::connect(s->fd(), reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    if (errno != EINPROGRESS) return fail(system_text(errno));
    pollfd p{s->fd(), POLLOUT, 0};
    // A fixed deadline keeps signals from stretching the wait: with 3000 ms and an interruption
    // after 1000 ms, the next poll gets about 2000 ms.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return fail(system_text(ETIMEDOUT));
      int rc = ::poll(&p, 1, int(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(system_text(errno));
      if (rc > 0) break;
    }
    // Poll also wakes when the connect has failed, so readiness alone proves nothing; SO_ERROR
    // holds the actual outcome.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(s->fd(), SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return fail(system_text(errno));
    if (err != 0) return fail(system_text(err));
  }
  // Back to blocking, or reads and writes would return EAGAIN at once instead of waiting for their
  // time-outs.
  if (auto st = s->set_nonblocking(false); !st) return fail(st.error());
  return s;
}

Result<Socket> Socket::listen_tcp(const SocketAddress& at, int backlog) {
  auto s = make(at, SOCK_STREAM);
  if (!s) return s;
  // A port just left by a stopped listener can be taken again at once.
  (void)set_flag(s->fd(), SOL_SOCKET, SO_REUSEADDR, true);
  sockaddr_storage sa;
  socklen_t len = at.to_sockaddr(sa);
  if (::bind(s->fd(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return fail(system_text(errno));
  if (::listen(s->fd(), backlog) < 0) return fail(system_text(errno));
  return s;
}

Result<Socket> Socket::bind_udp(const SocketAddress& at) {
  auto s = make(at, SOCK_DGRAM);
  if (!s) return s;
  sockaddr_storage sa;
  socklen_t len = at.to_sockaddr(sa);
  if (::bind(s->fd(), reinterpret_cast<sockaddr*>(&sa), len) < 0) return fail(system_text(errno));
  return s;
}

// The new connection is blocking even when the listener is not, since accept4 is asked only for
// close-on-exec. On failure neither output is touched; an address that cannot be converted leaves
// `peer` as it was.
Io Socket::accept(Socket& conn, SocketAddress& peer) const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int fd;
  do fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {0, errno};
  conn = Socket(Fd(fd));
  if (auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa))) peer = *a;
  return {};
}

Status Socket::set_no_delay(bool on) const { return set_flag(fd(), IPPROTO_TCP, TCP_NODELAY, on); }
Status Socket::set_broadcast(bool on) const { return set_flag(fd(), SOL_SOCKET, SO_BROADCAST, on); }

// Reads the flags first so that the others set on the descriptor survive.
Status Socket::set_nonblocking(bool on) const {
  int flags = ::fcntl(fd(), F_GETFL);
  if (flags < 0) return fail(system_text(errno));
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return status_of(::fcntl(fd(), F_SETFL, flags));
}

Status Socket::set_read_timeout(Millis t) const { return set_timeout(fd(), SO_RCVTIMEO, t); }
Status Socket::set_write_timeout(Millis t) const { return set_timeout(fd(), SO_SNDTIMEO, t); }

Result<SocketAddress> Socket::local_address() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail(system_text(errno));
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa));
  if (!a) return fail(system_text(EAFNOSUPPORT));
  return *a;
}

// Zero bytes without an error means the peer closed its side of a TCP stream, so `ok` alone does
// not mean that data came.
Io Socket::read(std::span<std::uint8_t> into) const {
  for (;;) {
    ssize_t n = ::recv(fd(), into.data(), into.size(), 0);
    if (n >= 0) return {std::size_t(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

// One send may take only part of the bytes, so the loop goes on from `done`. If 6 of 10 bytes go
// out and the next send times out, the result is 6 with EAGAIN. The time-out applies to each send,
// not to the whole write.
Io Socket::write_all(std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, errno};
    // No progress without an error would repeat forever, so it ends as a broken pipe.
    if (n == 0) return {done, EPIPE};
    done += std::size_t(n);
  }
  return {done, 0};
}

Io Socket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) const {
  sockaddr_storage sa;
  socklen_t len = to.to_sockaddr(sa);
  for (;;) {
    ssize_t n = ::sendto(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n >= 0) return {std::size_t(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

Io Socket::receive_from(std::span<std::uint8_t> into, SocketAddress& from) const {
  for (;;) {
    sockaddr_storage sa{};
    // Set anew on each try, because the system overwrites it with the sender's address length.
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd(), into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa))) from = *a;
      return {std::size_t(n), 0};
    }
    if (errno != EINTR) return {0, errno};
  }
}

void Socket::shutdown_both() const { (void)::shutdown(fd(), SHUT_RDWR); }

}  // namespace kl::net
