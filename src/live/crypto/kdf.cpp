#include "live/crypto/kdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "live/crypto/labels.hpp"

namespace kl::live {

namespace {

// libsodium declares its pointers non-null even for empty inputs.
const std::uint8_t* data_of(ByteView v) {
  static const std::uint8_t none = 0;
  return v.empty() ? &none : v.data();
}

}  // namespace

void ensure_crypto_ready() {
  // sodium_init is idempotent and thread-safe; it fails only when it cannot set up its locks.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

Key32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, data_of(key), key.size());
  for (auto part : parts) crypto_auth_hmacsha256_update(&state, data_of(part), part.size());
  Key32 mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

Key32 hkdf_extract(ByteView salt, ByteView input_key_material) {
  // An absent salt is HashLen zero bytes, which HMAC pads to the same key as an empty one.
  return hmac_sha256(salt, {input_key_material});
}

Bytes hkdf_expand(const Key32& prk, ByteView info, std::size_t length) {
  Bytes out;
  out.reserve(length);
  Key32 block{};
  std::size_t block_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    std::uint8_t c = counter;
    block = hmac_sha256(prk, {ByteView(block.data(), block_len), info, ByteView(&c, 1)});
    block_len = block.size();
    auto take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

Bytes hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info, std::size_t length) {
  auto prk = hkdf_extract(salt, input_key_material);
  auto out = hkdf_expand(prk, info, length);
  sodium_memzero(prk.data(), prk.size());
  return out;
}

Key32 derive_live_key(ByteView key_material, ByteView label) {
  ensure_crypto_ready();
  auto prk = hkdf_extract(as_bytes(labels::protocol), key_material);
  // One block: T(1) = HMAC(PRK, info || 0x01).
  std::uint8_t one = 1;
  auto key = hmac_sha256(prk, {label, ByteView(&one, 1)});
  sodium_memzero(prk.data(), prk.size());
  return key;
}

bool equal_in_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kl::live
