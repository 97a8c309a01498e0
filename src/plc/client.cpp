#include "plc/client.hpp"

#include <array>
#include <chrono>

#include "plc/frame.hpp"

namespace kl {

namespace {

constexpr auto plc_wait = std::chrono::seconds(2);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

Result<Bytes> exchange_on(const net::Socket& socket, std::span<const std::uint8_t> request) {
  if (auto sent = socket.write_all(request); !sent.ok()) return fail(sent.text());
  auto answer = read_modbus_frame(socket);
  if (!answer) return fail(answer.error());
  if (!*answer) return fail("the PLC closed the connection");
  const Bytes& frame = **answer;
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
  std::size_t length = std::size_t(f[4]) << 8 | f[5];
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

Status PlcClient::connect(std::string_view host, std::uint16_t port) {
  while (!host.empty() && is_blank(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_blank(host.back())) host.remove_suffix(1);
  auto ip = parse_plc_address(host);
  if (!ip) return fail("type the PLC's IPv4 address (numbers, like 192.168.1.20), not a name");
  if (!net::in_private_range(*ip, net::Loopback::counts))
    return fail("only this computer and private networks (10.x, 172.16-31.x, 192.168.x, 169.254.x) are allowed");
  if (port == 0) return fail("port 0 is not a port");
  std::lock_guard lock(mu_);
  if (socket_) return fail("already connected (disconnect first)");
  const net::SocketAddress to{*ip, port};
  auto s = net::Socket::connect_tcp(to, plc_wait);
  if (!s) return fail("cannot connect to " + to.text() + ": " + s.error());
  (void)s->set_no_delay(true);
  (void)s->set_read_timeout(plc_wait);
  (void)s->set_write_timeout(plc_wait);
  socket_ = std::move(*s);
  return ok_status();
}

Result<Bytes> PlcClient::exchange(std::span<const std::uint8_t> request) {
  if (auto refused = check_plc_request(request)) return fail(std::string(*refused));
  std::lock_guard lock(mu_);
  if (!socket_) return fail("not connected");
  auto answer = exchange_on(*socket_, request);
  if (!answer) socket_.reset();
  return answer;
}

void PlcClient::disconnect() {
  std::optional<net::Socket> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(socket_);
  }
  if (gone) gone->shutdown_both();
}

}  // namespace kl
