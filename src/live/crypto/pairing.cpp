/*
 * Turns a pairing's shared key into key confirmations, frame keys and the values that hang off the
 * resume key, and builds the two identities from a context. Every key goes through derive_live_key
 * under a label of its own. Both sides derive from the same shared key, and one side's sending
 * label and direction are the other's receiving ones, so their halves match.
 */
#include "live/crypto/pairing.hpp"

#include <sodium.h>

#include "live/crypto/labels.hpp"

namespace kl::live {

namespace {

Bytes identity(std::string_view marker, std::string_view context) {
  Bytes id;
  id.reserve(labels::protocol.size() + marker.size() + context.size());
  for (auto part : {labels::protocol, marker, context}) id.insert(id.end(), part.begin(), part.end());
  return id;
}

KeyHalf half(const Key32& shared_key, std::string_view label, std::uint8_t direction) {
  return KeyHalf{derive_live_key(shared_key, label), 0, direction, 0};
}

std::string base64url(const Key32& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the closing NUL: 32 bytes give 43 characters plus one, 44 in all,
  // and this cut leaves 43.
  out.resize(out.find('\0'));
  return out;
}

}  // namespace

Bytes joiner_identity(std::string_view context) { return identity(labels::joiner_marker, context); }
Bytes host_identity(std::string_view context) { return identity(labels::host_marker, context); }

Key32 spake_confirm(const Key32& shared_key, PairingSide side, ByteView joiner_message, ByteView host_message) {
  bool joiner = side == PairingSide::joiner;
  // Each side has its own label, so one side's confirmation sent back does not pass for the
  // other's.
  auto key = derive_live_key(shared_key, joiner ? labels::joiner_confirmation : labels::host_confirmation);
  auto value = hmac_sha256(
      key, {as_bytes(joiner ? labels::joiner_side_word : labels::host_side_word), joiner_message, host_message});
  sodium_memzero(key.data(), key.size());
  return value;
}

PairingValues derive_pairing_values(const Key32& shared_key) {
  PairingValues v;
  v.keys.resume_key = derive_live_key(shared_key, labels::resume);
  v.keys.sending = half(shared_key, labels::host_to_joiner_frames, host_direction);
  v.keys.receiving = half(shared_key, labels::joiner_to_host_frames, joiner_direction);
  // This and the ticket hang off the resume key, so it alone suffices to derive them again.
  v.aud = base64url(derive_live_key(v.keys.resume_key, labels::assertion));
  v.ticket = derive_live_key(v.keys.resume_key, labels::ticket);
  return v;
}

FrameKeys joiner_frame_keys(const Key32& shared_key) {
  FrameKeys keys;
  keys.resume_key = derive_live_key(shared_key, labels::resume);
  keys.sending = half(shared_key, labels::joiner_to_host_frames, joiner_direction);
  keys.receiving = half(shared_key, labels::host_to_joiner_frames, host_direction);
  return keys;
}

}  // namespace kl::live
