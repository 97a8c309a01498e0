#pragma once
// The Modbus TCP frame: a 7-byte header (transaction id, protocol id 0, length of what
// follows the length field, unit id), then the PDU; 8 to 260 bytes in all.
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/net/socket.hpp"

namespace kl {

inline constexpr std::size_t modbus_header_size = 7;
inline constexpr std::size_t min_modbus_frame = 8;
inline constexpr std::size_t max_modbus_frame = 260;

// One whole frame, header included; none when the peer closed before its first byte. With
// a deadline the whole frame must be in by then, however the peer spaces its bytes: past
// it the read fails as the socket's own time-out does.
Result<std::optional<Bytes>> read_modbus_frame(
    const net::Socket& socket, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kl
