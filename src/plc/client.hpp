#pragma once
// The Modbus TCP client: one connection to a PLC on this computer or a private network,
// shared by every window, and one request and its answer at a time over it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/net/socket.hpp"

namespace kl {

// A strict dotted quad: four numbers 0 to 255, none with a leading zero.
std::optional<net::IpAddress> parse_plc_address(std::string_view text);

// The request checks, before anything touches the connection.
std::optional<std::string_view> check_plc_request(std::span<const std::uint8_t> frame);

class PlcClient {
 public:
  // Blocks for up to the 2-second connect time-out.
  Status connect(std::string_view host, std::uint16_t port);
  // Blocks for up to 2 seconds per write and per read; any failure after the write
  // forgets the connection.
  Result<Bytes> exchange(std::span<const std::uint8_t> request);
  void disconnect();

 private:
  std::mutex mu_;  // held for a whole exchange, so requests never interleave
  std::optional<net::Socket> socket_;
};

}  // namespace kl
