#pragma once
// Where the live protocol's randomness comes from. The system source can fail (no entropy yet,
// a seccomp filter); every caller then stops with "os randomness" rather than go on without it.
// Tests hand in a source of their own to replay a recorded exchange.
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kl::live {

inline constexpr const char* randomness_error = "os randomness";

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of out, or fails with randomness_error.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's source (getrandom).
RandomSource& system_random();

Result<Bytes> random_bytes(RandomSource& source, std::size_t n);

}  // namespace kl::live
