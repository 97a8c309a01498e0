#pragma once
// HMAC-SHA256 and HKDF-SHA256, and the live protocol's one key derivation.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "live/byte_view.hpp"

namespace kl::live {

using Key32 = std::array<std::uint8_t, 32>;

// Lets libsodium pick its fastest implementations; every key of the protocol passes here first.
void ensure_crypto_ready();

// HMAC-SHA256 over the parts, concatenated.
Key32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// RFC 5869 with SHA-256; length at most 255 * 32.
Key32 hkdf_extract(ByteView salt, ByteView input_key_material);
Bytes hkdf_expand(const Key32& prk, ByteView info, std::size_t length);
Bytes hkdf_sha256(ByteView salt, ByteView input_key_material, ByteView info, std::size_t length);

// HKDF-SHA256 with the protocol label as salt: 32 bytes for one label.
Key32 derive_live_key(ByteView key_material, ByteView label);
inline Key32 derive_live_key(ByteView key_material, std::string_view label) {
  return derive_live_key(key_material, as_bytes(label));
}

// Compares without an early exit, so the time does not tell where two values differ.
bool equal_in_constant_time(ByteView a, ByteView b);

}  // namespace kl::live
