#include "plc/frame.hpp"

#include <cerrno>

namespace kl {

namespace {

using FrameDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Each read waits only for what is left of the deadline: a peer sending a byte just
// before every read's own time-out would otherwise hold the frame open for minutes.
Status wait_no_longer_than(const net::Socket& socket, FrameDeadline deadline) {
  if (!deadline) return ok_status();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(net::system_text(EAGAIN));
  (void)socket.set_read_timeout(left);
  return ok_status();
}

// Fills `into` from `at` on; the number of bytes there when the peer closed, or the error.
Result<std::size_t> fill(const net::Socket& socket, Bytes& into, std::size_t at, FrameDeadline deadline) {
  while (at < into.size()) {
    if (auto in_time = wait_no_longer_than(socket, deadline); !in_time) return fail(in_time.error());
    auto got = socket.read(std::span(into).subspan(at));
    if (!got.ok()) return fail(got.text());
    if (got.n == 0) return at;
    at += got.n;
  }
  return at;
}

}  // namespace

Result<std::optional<Bytes>> read_modbus_frame(const net::Socket& socket, FrameDeadline deadline) {
  Bytes frame(modbus_header_size);
  auto header = fill(socket, frame, 0, deadline);
  if (!header) return fail(header.error());
  if (*header == 0) return std::optional<Bytes>{};
  if (*header < modbus_header_size) return fail("cut-off header");
  if (frame[2] != 0 || frame[3] != 0) return fail("protocol id is not 0");
  std::size_t length = std::size_t(frame[4]) << 8 | frame[5];
  if (length < 2 || length > 254) return fail("length does not fit a Modbus frame");
  frame.resize(modbus_header_size + length - 1);
  auto body = fill(socket, frame, modbus_header_size, deadline);
  if (!body) return fail(body.error());
  if (*body < frame.size()) return fail("failed to fill whole buffer");
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace kl
