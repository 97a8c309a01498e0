#pragma once
// The Modbus TCP client: one connection to a PLC on this computer or a private network,
// shared by every window, and one request and its answer at a time over it.
#include <condition_variable>
#include <cstdint>
#include <memory>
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
  // Exchanges that may wait for their turn behind the one under way; past them "busy".
  static constexpr std::size_t default_max_waiting = 4;

  explicit PlcClient(std::size_t max_waiting = default_max_waiting) : max_waiting_(max_waiting) {}

  // Blocks for up to the 2-second connect time-out, after its turn.
  Status connect(std::string_view host, std::uint16_t port);
  // Blocks for up to 2 seconds for the whole write and 2 more for the whole answer, after
  // its turn; any failure after the write forgets the connection.
  Result<Bytes> exchange(std::span<const std::uint8_t> request);
  // Never waits for an exchange: the socket is shut down under it, which ends its read.
  void disconnect();
  // At quit: the exchange under way and every one waiting end now, and none starts again.
  void stop();

 private:
  class Turn;
  Status take_turn();
  void give_turn();
  std::shared_ptr<const net::Socket> current();
  void forget(const std::shared_ptr<const net::Socket>& socket);

  // One connect or exchange at a time on the connection, so requests never interleave;
  // the rest wait their turn here, at most `max_waiting_` of them.
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  bool turn_taken_ = false;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  const std::size_t max_waiting_;
  // Guards the handle alone, never held while the socket is used, so that a disconnect on
  // the event loop never waits for a PLC. The socket closes with its last user.
  std::mutex socket_mu_;
  std::shared_ptr<const net::Socket> socket_;
};

}  // namespace kl
