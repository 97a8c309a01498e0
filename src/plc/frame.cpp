#include "plc/frame.hpp"

namespace kl {

namespace {

// Fills `into` from `at` on; the number of bytes there when the peer closed, or the error.
Result<std::size_t> fill(const net::Socket& socket, Bytes& into, std::size_t at) {
  while (at < into.size()) {
    auto got = socket.read(std::span(into).subspan(at));
    if (!got.ok()) return fail(got.text());
    if (got.n == 0) return at;
    at += got.n;
  }
  return at;
}

}  // namespace

Result<std::optional<Bytes>> read_modbus_frame(const net::Socket& socket) {
  Bytes frame(modbus_header_size);
  auto header = fill(socket, frame, 0);
  if (!header) return fail(header.error());
  if (*header == 0) return std::optional<Bytes>{};
  if (*header < modbus_header_size) return fail("cut-off header");
  if (frame[2] != 0 || frame[3] != 0) return fail("protocol id is not 0");
  std::size_t length = std::size_t(frame[4]) << 8 | frame[5];
  if (length < 2 || length > 254) return fail("length does not fit a Modbus frame");
  frame.resize(modbus_header_size + length - 1);
  auto body = fill(socket, frame, modbus_header_size);
  if (!body) return fail(body.error());
  if (*body < frame.size()) return fail("failed to fill whole buffer");
  return std::optional<Bytes>(std::move(frame));
}

}  // namespace kl
