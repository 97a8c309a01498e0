#include "live/crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>

namespace kl::live {

namespace {

Key32 from_hex(const char* hex) {
  Key32 out{};
  sodium_hex2bin(out.data(), out.size(), hex, 64, nullptr, nullptr, nullptr);
  return out;
}

Key32 sha256(ByteView data) {
  Key32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// A big-endian number of up to 64 bytes, reduced mod L into libsodium's little-endian scalar.
Key32 reduce_big_endian(ByteView number) {
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(number.begin(), number.end(), wide.begin());
  Key32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

}  // namespace

// python-spake2's arbitrary_element(b"M") and (b"N"): the seed through HKDF to a y coordinate,
// the first curve point at or after it with even x, times 8. The unit tests derive them again.
const Key32& spake2_m() {
  static const Key32 m = from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
  return m;
}

const Key32& spake2_n() {
  static const Key32 n = from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
  return n;
}

Key32 spake2_password_scalar(ByteView password) {
  auto oversized = hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), 48);
  auto scalar = reduce_big_endian(oversized);
  sodium_memzero(oversized.data(), oversized.size());
  return scalar;
}

Result<Spake2> Spake2::start(SpakeSide side, ByteView password, ByteView id_a, ByteView id_b, RandomSource& random) {
  ensure_crypto_ready();
  Spake2 s;
  s.side_ = side;
  std::array<std::uint8_t, 64> entropy;
  if (auto ok = random.fill(entropy); !ok) return fail(ok.error());
  s.scalar_ = reduce_big_endian(entropy);
  sodium_memzero(entropy.data(), entropy.size());
  s.password_scalar_ = spake2_password_scalar(password);
  s.password_hash_ = sha256(password);
  s.id_a_hash_ = sha256(id_a);
  s.id_b_hash_ = sha256(id_b);

  // Our element plus the password times our blinding element (M for A, N for B).
  Key32 own, blinding;
  const auto& blind = side == SpakeSide::a ? spake2_m() : spake2_n();
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), s.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding.data(), s.password_scalar_.data(), blind.data()) != 0) {
    // Only a scalar of zero gets here, with a chance of about 2^-252.
    return fail("spake2: degenerate scalar");
  }
  s.message_[0] = std::uint8_t(side);
  if (crypto_core_ed25519_add(s.message_.data() + 1, own.data(), blinding.data()) != 0) {
    return fail("spake2: degenerate element");
  }
  return s;
}

Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      scalar_(other.scalar_),
      password_scalar_(other.password_scalar_),
      password_hash_(other.password_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_),
      message_(other.message_) {
  sodium_memzero(other.scalar_.data(), other.scalar_.size());
  sodium_memzero(other.password_scalar_.data(), other.password_scalar_.size());
}

Spake2::~Spake2() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(password_scalar_.data(), password_scalar_.size());
  sodium_memzero(password_hash_.data(), password_hash_.size());
}

Result<Key32> Spake2::finish(ByteView inbound) const {
  auto other = side_ == SpakeSide::a ? SpakeSide::b : SpakeSide::a;
  if (inbound.size() != spake_message_size || inbound[0] != std::uint8_t(other)) {
    return fail("spake2: not a message of the other side");
  }
  auto element = inbound.subspan(1);
  if (std::equal(element.begin(), element.end(), message_.begin() + 1)) return fail("spake2: reflected message");
  if (crypto_core_ed25519_is_valid_point(element.data()) != 1) return fail("spake2: invalid element");

  // Take the other side's blinding off (N for A, M for B), then multiply by our scalar.
  Key32 unblinding, unblinded, shared_point;
  const auto& blind = other == SpakeSide::a ? spake2_m() : spake2_n();
  if (crypto_scalarmult_ed25519_noclamp(unblinding.data(), password_scalar_.data(), blind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), element.data(), unblinding.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared_point.data(), scalar_.data(), unblinded.data()) != 0) {
    return fail("spake2: invalid element");
  }

  auto own = ByteView(message_).subspan(1);
  auto a_element = side_ == SpakeSide::a ? own : element;
  auto b_element = side_ == SpakeSide::a ? element : own;
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  for (ByteView part : {ByteView(password_hash_), ByteView(id_a_hash_), ByteView(id_b_hash_), a_element, b_element,
                        ByteView(shared_point)}) {
    crypto_hash_sha256_update(&h, part.data(), part.size());
  }
  Key32 key;
  crypto_hash_sha256_final(&h, key.data());
  sodium_memzero(shared_point.data(), shared_point.size());
  return key;
}

}  // namespace kl::live
