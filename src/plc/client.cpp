/*
 * Checks Modbus TCP requests and carries them over a single PLC connection. A connect or an
 * exchange first takes the turn; an exchange then copies the socket's handle out under a lock of
 * its own and uses it with no lock held, so a disconnect can shut it down meanwhile. A failed
 * exchange drops the connection, and the next one needs a new connect. A stop is final, since its
 * flag is never cleared.
 */
#include "plc/client.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include "platform/commands.hpp"
#include "plc/frame.hpp"

namespace kl {

namespace {

constexpr auto plc_wait = std::chrono::seconds(2);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every send waits only for what is left of the write's 2 seconds.
Status write_in_time(const net::Socket& socket, std::span<const std::uint8_t> bytes) {
  const auto deadline = std::chrono::steady_clock::now() + plc_wait;
  std::size_t done = 0;
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a time-out of 1 ms and not 0, which would count as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(net::system_text(EAGAIN));
    (void)socket.set_write_timeout(left);
    auto sent = socket.write_all(bytes.subspan(done));
    // Bytes sent before a time-out count: a 12-byte frame cut off after 5 goes on at byte 5, never
    // from its start.
    done += sent.n;
    if (sent.ok()) return ok_status();
    if (!sent.timed_out()) return fail(sent.text());
  }
}

Result<Bytes> exchange_on(const net::Socket& socket, std::span<const std::uint8_t> request) {
  if (auto sent = write_in_time(socket, request); !sent) return fail(sent.error());
  auto answer = read_modbus_frame(socket, std::chrono::steady_clock::now() + plc_wait);
  if (!answer) return fail(answer.error());
  if (!*answer) return fail("the PLC closed the connection");
  const Bytes& frame = **answer;
  // The first two bytes are the transaction id, which an answer repeats. A mismatch is a failure,
  // so `exchange` drops the connection.
  if (frame[0] != request[0] || frame[1] != request[1]) return fail("answer to a different request");
  return std::move(**answer);
}

}  // namespace

std::optional<net::IpAddress> parse_plc_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> parts{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t start = at;
    unsigned value = 0;
    // At most three digits are taken, so `value` stays below 1000. In "1921.1.1.1" this reads 192
    // and the next round finds a 1 where the dot must be.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
      value = value * 10 + unsigned(text[at++] - '0');
    std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    parts[i] = std::uint8_t(value);
  }
  if (at != text.size()) return std::nullopt;
  return net::IpAddress::v4(parts);
}

std::optional<std::string_view> check_plc_request(std::span<const std::uint8_t> f) {
  if (f.size() < min_modbus_frame || f.size() > max_modbus_frame) return "not a Modbus TCP frame (size)";
  if (f[2] != 0 || f[3] != 0) return "protocol id is not 0";
  // The big-endian length counts what follows the first six bytes: a 12-byte read request carries
  // 0 and 6.
  std::size_t length = std::size_t(f[4]) << 8 | f[5];
  // At least 2, for the unit id and the function code: with the size check below, this guarantees
  // that f[7] exists.
  if (length < 2 || length > 254) return "length does not fit a Modbus frame";
  if (f.size() != length + 6) return "the length field does not match the frame";
  switch (f[7]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
      return std::nullopt;
    default:
      return "function code not allowed (reads and plain writes only)";
  }
}

// Holds the turn for one connect or exchange and gives it back on every way out.
class PlcClient::Turn {
 public:
  explicit Turn(PlcClient& client) : client_(client), taken_(client.take_turn()) {}
  ~Turn() {
    // A refused turn is not given back: that would free the one somebody else holds.
    if (taken_) client_.give_turn();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  const Status& taken() const { return taken_; }

 private:
  PlcClient& client_;
  Status taken_;
};

Status PlcClient::take_turn() {
  std::unique_lock lock(turn_mu_);
  if (stopping_) return fail("not connected");
  if (turn_taken_) {
    // With the default of 4, one caller holds the turn, four wait and a sixth is refused at once.
    if (waiting_ >= max_waiting_) return fail(std::string(busy_error));
    ++waiting_;
    // A newcomer can take a freed turn before the woken waiter gets the lock; the condition then
    // sends the waiter back to sleep.
    turn_cv_.wait(lock, [this] { return !turn_taken_ || stopping_; });
    --waiting_;
    if (stopping_) return fail("not connected");
  }
  turn_taken_ = true;
  return ok_status();
}

void PlcClient::give_turn() {
  {
    std::lock_guard lock(turn_mu_);
    turn_taken_ = false;
  }
  turn_cv_.notify_one();
}

std::shared_ptr<const net::Socket> PlcClient::current() {
  std::lock_guard lock(socket_mu_);
  return socket_;
}

void PlcClient::forget(const std::shared_ptr<const net::Socket>& socket) {
  std::lock_guard lock(socket_mu_);
  // A disconnect may have emptied the handle already; only the socket that failed is dropped.
  if (socket_ == socket) socket_.reset();
}

Status PlcClient::connect(std::string_view host, std::uint16_t port) {
  while (!host.empty() && is_blank(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_blank(host.back())) host.remove_suffix(1);
  auto ip = parse_plc_address(host);
  if (!ip) return fail("type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name");
  if (!net::in_private_range(*ip, net::Loopback::counts))
    return fail("only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed");
  if (port == 0) return fail("port 0 is not a port");
  Turn turn(*this);
  if (!turn.taken()) return fail(turn.taken().error());
  // Checked while holding the turn, so no other connect can store a socket between here and the
  // end.
  if (current()) return fail("already connected (disconnect first)");
  const net::SocketAddress to{*ip, port};
  auto s = net::Socket::connect_tcp(to, plc_wait);
  if (!s) return fail("cannot connect to " + to.text() + ": " + s.error());
  (void)s->set_no_delay(true);
  (void)s->set_read_timeout(plc_wait);
  (void)s->set_write_timeout(plc_wait);
  // `stop` sets its flag under this lock and disconnects afterwards, so either the flag is seen
  // here or `stop` finds the stored socket. Declared after `turn`, the lock is released before the
  // turn's destructor takes the same mutex.
  std::lock_guard lock(turn_mu_);
  // A stop while it connected finds nothing to shut down: the socket is dropped here.
  if (stopping_) return fail("not connected");
  std::lock_guard keep(socket_mu_);
  socket_ = std::make_shared<const net::Socket>(std::move(*s));
  return ok_status();
}

Result<Bytes> PlcClient::exchange(std::span<const std::uint8_t> request) {
  // Refused before taking a turn, so a bad request neither waits nor costs the connection.
  if (auto refused = check_plc_request(request)) return fail(std::string(*refused));
  Turn turn(*this);
  if (!turn.taken()) return fail(turn.taken().error());
  auto socket = current();
  if (!socket) return fail("not connected");
  auto answer = exchange_on(*socket, request);
  // Done before the turn is given back, so the next caller cannot pick up a connection where a
  // late answer may still arrive.
  if (!answer) forget(socket);
  return answer;
}

void PlcClient::disconnect() {
  std::shared_ptr<const net::Socket> gone;
  {
    std::lock_guard lock(socket_mu_);
    gone.swap(socket_);
  }
  // Shut down outside the lock. An exchange still holding the handle sees its read end, and the
  // socket closes when the last holder lets go.
  if (gone) gone->shutdown_both();
}

void PlcClient::stop() {
  {
    std::lock_guard lock(turn_mu_);
    stopping_ = true;
  }
  // All waiters must wake, since each has to see the flag and leave; the flag is set first, or
  // they would sleep again.
  turn_cv_.notify_all();
  disconnect();
}

}  // namespace kl
