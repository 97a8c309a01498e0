#pragma once
// What a pairing builds around the SPAKE2 exchange: the two identities, the key confirmation,
// and the keys and values derived from a confirmed shared key.
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "live/crypto/kdf.hpp"
#include "live/net/sealing.hpp"

namespace kl::live {

// Protocol label, the side's marker, then the pairing key's context.
Bytes joiner_identity(std::string_view context);
Bytes host_identity(std::string_view context);

enum class PairingSide { joiner, host };

// HMAC-SHA256 keyed with the side's confirmation key over the side word, the joiner's 33-byte
// message and the host's 33-byte message.
Key32 spake_confirm(const Key32& shared_key, PairingSide side, ByteView joiner_message, ByteView host_message);

struct PairingValues {
  FrameKeys keys;   // as the host holds them: sending host-to-joiner, receiving joiner-to-host
  std::string aud;  // the assertion audience: 43 base64url characters
  Key32 ticket{};
};

PairingValues derive_pairing_values(const Key32& shared_key);

// The same frame keys with the directions mirrored, as the joiner holds them.
FrameKeys joiner_frame_keys(const Key32& shared_key);

}  // namespace kl::live
