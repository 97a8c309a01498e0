#pragma once
// Sending through the gate and receiving what the device sent.
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "device_sockets/state.hpp"

namespace kl {

// Blocks for up to the stream's 3-second write time-out.
Status send_to_device(DeviceSocketTable& table, std::uint32_t id, std::span<const std::uint8_t> bytes);

// The wait of a receive: none 1000 ms, 0 gives 1 ms, at most 5000 ms.
std::chrono::milliseconds receive_wait(std::optional<std::uint64_t> wait_ms);
// Blocks for up to the wait; empty when nothing came in time.
Result<Bytes> receive_from_device(DeviceSocketTable& table, std::uint32_t id, std::chrono::milliseconds wait);

}  // namespace kl
