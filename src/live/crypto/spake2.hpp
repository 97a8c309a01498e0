#pragma once
// SPAKE2 over Ed25519, built exactly as python-spake2 (0.7 and later) builds it for its Ed25519
// group, so that a page or tool using that construction pairs with us:
//   M, N: the group elements that library derives from the seeds "M" and "N";
//   password scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes), big-endian, mod L;
//   side A sends x*G + pw*M, side B sends y*G + pw*N, each prefixed with its side byte;
//   shared key: SHA-256 of SHA-256(password), SHA-256(id A), SHA-256(id B), A's element, B's
//   element and the shared point.
// In the live protocol side A is the joiner and side B the host.
#include <array>
#include <cstdint>

#include "base/result.hpp"
#include "live/crypto/kdf.hpp"
#include "live/crypto/random.hpp"

namespace kl::live {

enum class SpakeSide : std::uint8_t { a = 'A', b = 'B' };

inline constexpr std::size_t spake_message_size = 33;
using SpakeMessage = std::array<std::uint8_t, spake_message_size>;

// The fixed elements M and N and the password's scalar (32 bytes, little-endian, reduced).
const Key32& spake2_m();
const Key32& spake2_n();
Key32 spake2_password_scalar(ByteView password);

// One side of one exchange; used once.
class Spake2 {
 public:
  // Draws the side's secret scalar from 64 bytes of the source read as one big-endian number
  // reduced mod L (the same reading as python-spake2, so recorded exchanges replay exactly).
  static Result<Spake2> start(SpakeSide side, ByteView password, ByteView id_a, ByteView id_b, RandomSource& random);

  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&&) = delete;
  ~Spake2();

  // The side byte and the 32-byte element, to send to the other side.
  const SpakeMessage& message() const { return message_; }

  // The 32-byte shared key, from the other side's message; fails when the message is not from
  // the other side, not a valid element of the prime-order group, or our own message reflected.
  Result<Key32> finish(ByteView inbound) const;

 private:
  Spake2() = default;

  SpakeSide side_ = SpakeSide::a;
  Key32 scalar_{};
  Key32 password_scalar_{};
  Key32 password_hash_{};
  Key32 id_a_hash_{};
  Key32 id_b_hash_{};
  SpakeMessage message_{};
};

}  // namespace kl::live
