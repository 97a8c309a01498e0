/*
 * Seals and opens frames with libsodium's ChaCha20-Poly1305 and moves the key halves' counters and
 * generations along. Sending first reserves a counter with reserve_seal, then does the cipher work
 * in seal_reserved_into with the reserved copy. Receiving first runs check_order on a copy of the
 * half, then authenticate on the frame. The functions that open in one call store the moved-on
 * copy once the tag has held, while users of check_frame and open_checked_in_place must store it
 * themselves. Nothing here locks, so calls that change the same keys must not overlap.
 */
#include "live/net/sealing.hpp"

#include <sodium.h>

#include <array>

#include "live/crypto/labels.hpp"

namespace kl::live {

namespace {

using Header = std::array<std::uint8_t, sealed_header_size>;
using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

void put_counter(std::uint8_t* at, std::uint64_t counter) {
  // Highest byte first: counter 258 ends in the bytes 1 and 2, after six zeros.
  for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(counter >> (56 - 8 * i));
}

std::uint64_t read_counter(const std::uint8_t* at) {
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = (c << 8) | at[i];
  return c;
}

// Twelve bytes: direction, generation, two zeros, then the counter. Both ends must build the same
// nonce, and one must not repeat under a key, which holds as long as a counter is used once per
// generation.
Nonce nonce_for(std::uint8_t direction, std::uint8_t generation, std::uint64_t counter) {
  Nonce n{};
  n[0] = direction;
  n[1] = generation;
  put_counter(n.data() + 4, counter);
  return n;
}

// Checks a frame against the receiving half's expectations of order and generation. The
// caller's half is untouched; the result carries the moved-on copy, whose counter is one past
// the frame's.
struct Checked {
  KeyHalf next;
  FrameKind kind;
};

// Gives 0 for a frame that is too short, where the unsigned subtraction would wrap to a huge size.
// open_frame and open_host_frame allocate by this before the length is checked.
std::size_t body_size(ByteView frame) { return frame.size() < sealed_frame_min ? 0 : frame.size() - sealed_frame_min; }

FrameResult<Checked> check_order(const KeyHalf& receiving, std::uint8_t generation_limit, ByteView frame) {
  // The length comes first, as it makes the header reads below valid. The kind is bounded before
  // the cast, so FrameKind holds one of its two values.
  if (frame.size() < sealed_frame_min || frame[0] != sealed_version || frame[1] > 1) return LiveErrorKind::bad_frame;
  auto kind = FrameKind(frame[1]);
  auto generation = frame[2];
  auto counter = read_counter(frame.data() + 3);

  KeyHalf copy = receiving;
  // Catches up with a peer that moved on. With the half at generation 0 and a limit of 2, a frame
  // of generation 2 takes two ratchets and must carry counter 0. A generation that is older or
  // past the limit skips the loop and fails the comparison below as out of order.
  while (generation > copy.generation && generation <= generation_limit) {
    if (auto r = ratchet_key(copy); !r) return r.error();
  }
  if (generation != copy.generation || counter != copy.counter) return LiveErrorKind::order;
  copy.counter = counter + 1;
  return Checked{copy, kind};
}

// Authenticates a checked frame, writing the body's plaintext to `out` (its own buffer, or the
// ciphertext's own place in the frame: the tag is checked over the ciphertext first, and the
// cipher reads each byte before writing it).
bool authenticate(const KeyHalf& next, ByteView frame, std::uint8_t* out) {
  auto body_len = body_size(frame);
  // `next` already stands one past the frame, so a frame with counter 5 comes with a counter of 6
  // here.
  auto nonce = nonce_for(next.direction, next.generation, next.counter - 1);
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, frame.data() + sealed_header_size, body_len,
                                                            frame.data() + sealed_header_size + body_len, frame.data(),
                                                            sealed_header_size, nonce.data(), next.key.data()) == 0;
}

FrameResult<Checked> check_and_open(const KeyHalf& receiving, std::uint8_t generation_limit, ByteView frame,
                                    std::uint8_t* out) {
  auto checked = check_order(receiving, generation_limit, frame);
  if (checked && !authenticate(checked.value().next, frame, out)) return LiveErrorKind::bad_frame;
  return checked;
}

// Only the host advances keys; the kind is read before any cryptographic work.
bool joiner_advance(ByteView frame) {
  return frame.size() >= sealed_frame_min && frame[0] == sealed_version && frame[1] == 1;
}

}  // namespace

FrameResult<KeyHalf> reserve_seal(KeyHalf& half, std::size_t plaintext_size) {
  // The last counter sealed is one below the limit. Only a ratchet, which starts again at 0, lets
  // the half go on.
  if (half.counter >= sealed_counter_limit) return LiveErrorKind::exhausted;
  if (plaintext_size > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) return LiveErrorKind::bad_frame;
  // A half at counter 7 yields a copy with 7 and is left at 8. Each copy may seal one frame: two
  // different plaintexts under it would share a nonce.
  KeyHalf as_was = half;
  ++half.counter;
  return as_was;
}

void seal_reserved_into(const KeyHalf& half, FrameKind kind, ByteView plaintext, std::span<std::uint8_t> out) {
  // The header must be complete before the cipher runs, because the tag covers it.
  out[0] = sealed_version;
  out[1] = std::uint8_t(kind);
  out[2] = half.generation;
  put_counter(out.data() + 3, half.counter);
  auto nonce = nonce_for(half.direction, half.generation, half.counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out.data() + sealed_header_size, out.data() + sealed_header_size + plaintext.size(), nullptr, plaintext.data(),
      plaintext.size(), out.data(), sealed_header_size, nullptr, nonce.data(), half.key.data());
}

FrameResult<SealedFrame> seal_frame(KeyHalf& half, FrameKind kind, ByteView plaintext) {
  auto reserved = reserve_seal(half, plaintext.size());
  if (!reserved) return reserved.error();
  SealedFrame out;
  seal_reserved(reserved.value(), kind, plaintext, out);
  return out;
}

FrameResult<Bytes> open_frame(FrameKeys& keys, ByteView frame) {
  if (joiner_advance(frame)) return LiveErrorKind::role;
  Bytes plaintext(body_size(frame));
  auto checked = check_and_open(keys.receiving, keys.peer_generation_limit, frame, plaintext.data());
  if (!checked) return checked.error();
  keys.receiving = checked.value().next;
  return plaintext;
}

FrameResult<CheckedFrame> check_frame(const FrameKeys& keys, ByteView frame) {
  if (joiner_advance(frame)) return LiveErrorKind::role;
  auto checked = check_order(keys.receiving, keys.peer_generation_limit, frame);
  if (!checked) return checked.error();
  return CheckedFrame{keys.receiving, checked.value().next};
}

// Builds on the earlier frame's result, not on the keys: if that frame had counter 5, this one
// must carry 6. The result holds good only if the earlier frame opens.
std::optional<CheckedFrame> check_frame_after(const CheckedFrame& previous, ByteView frame) {
  if (joiner_advance(frame)) return std::nullopt;
  // A limit of the half's own generation: no ratchet, which waits for the host's advance.
  auto checked = check_order(previous.next, previous.next.generation, frame);
  if (!checked) return std::nullopt;
  return CheckedFrame{previous.next, checked.value().next};
}

std::optional<std::span<std::uint8_t>> open_checked_in_place(const CheckedFrame& checked,
                                                             std::span<std::uint8_t> frame) {
  if (!authenticate(checked.next, frame, frame.data() + sealed_header_size)) return std::nullopt;
  return frame.subspan(sealed_header_size, body_size(frame));
}

FrameResult<std::span<std::uint8_t>> open_frame_in_place(FrameKeys& keys, std::span<std::uint8_t> frame) {
  auto checked = check_frame(keys, frame);
  if (!checked) return checked.error();
  auto body = open_checked_in_place(checked.value(), frame);
  if (!body) return LiveErrorKind::bad_frame;
  keys.receiving = checked.value().next;
  return *body;
}

FrameResult<Unit> ratchet_key(KeyHalf& half) {
  // The generation is one byte and would wrap to 0.
  if (half.generation == 255) return LiveErrorKind::exhausted;
  auto next = derive_live_key(half.key, labels::advance);
  sodium_memzero(half.key.data(), half.key.size());
  half.key = next;
  // A plain memset of a local about to go may be optimised away; sodium_memzero is not, so no copy
  // of the new key lingers here.
  sodium_memzero(next.data(), next.size());
  ++half.generation;
  // Starting again at 0 repeats no nonce under a key, since the key has just changed.
  half.counter = 0;
  return Unit{};
}

FrameResult<KeyHalf> reserve_advance(FrameKeys& keys) {
  if (keys.peer_generation_limit == 255) return LiveErrorKind::exhausted;
  ++keys.peer_generation_limit;
  // Reserved before the ratchet, so that the announcement goes out under the key the peer still
  // holds. At generation 3 and counter 10 it carries 3 and 10, and the next frame carries 4 and 0.
  auto reserved = reserve_seal(keys.sending, 0);
  if (!reserved) return reserved.error();
  if (auto r = ratchet_key(keys.sending); !r) return r.error();
  return reserved;
}

FrameResult<SealedFrame> advance_keys(FrameKeys& keys) {
  auto reserved = reserve_advance(keys);
  if (!reserved) return reserved.error();
  SealedFrame out;
  seal_reserved(reserved.value(), FrameKind::key_advance, {}, out);
  return out;
}

FrameResult<OpenedFrame> open_host_frame(FrameKeys& keys, ByteView frame) {
  // The host never skips a generation: each advance is announced by a frame of the old one.
  Bytes plaintext(body_size(frame));
  auto checked = check_and_open(keys.receiving, keys.receiving.generation, frame, plaintext.data());
  if (!checked) return checked.error();
  auto& c = checked.value();
  if (c.kind == FrameKind::key_advance) {
    // Runs after the tag has held, so a forged announcement cannot move the key. It also resets
    // the counter that check_order had moved on, matching the host's first frame of the new
    // generation.
    if (auto r = ratchet_key(c.next); !r) return r.error();
  }
  keys.receiving = c.next;
  return OpenedFrame{c.kind, std::move(plaintext)};
}

}  // namespace kl::live
