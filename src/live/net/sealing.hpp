#pragma once
// Sealed frames of a paired connection: ChaCha20-Poly1305 (IETF, 96-bit nonce) under one key per
// direction, with counters that make every frame arrive once, in order, and generations that
// the host advances. Layout: version 0x01, kind, generation, counter (8 bytes, big-endian), the
// ciphertext, then the 16-byte tag; the 11 header bytes are the associated data.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "live/crypto/kdf.hpp"
#include "live/error_kind.hpp"

namespace kl::live {

inline constexpr std::uint8_t sealed_version = 0x01;
inline constexpr std::size_t sealed_header_size = 11;
inline constexpr std::size_t sealed_tag_size = 16;
inline constexpr std::size_t sealed_frame_min = sealed_header_size + sealed_tag_size;
inline constexpr std::uint64_t sealed_counter_limit = std::uint64_t(1) << 63;
inline constexpr std::uint8_t host_direction = 'H';
inline constexpr std::uint8_t joiner_direction = 'J';

enum class FrameKind : std::uint8_t { data = 0, key_advance = 1 };

// One direction's key. For a sending half the counter is that of the next frame to seal; for a
// receiving half the counter the next accepted frame must carry.
struct KeyHalf {
  Key32 key{};
  std::uint64_t counter = 0;
  std::uint8_t direction = host_direction;
  std::uint8_t generation = 0;
  bool operator==(const KeyHalf&) const = default;
};

struct FrameKeys {
  Key32 resume_key{};
  KeyHalf sending;
  KeyHalf receiving;
  // The newest generation of the peer's frames the host accepts; each host advance raises it.
  std::uint8_t peer_generation_limit = 0;
  bool operator==(const FrameKeys&) const = default;
};

using SealedFrame = Bytes;

// A value or the reason the live server closes the connection.
template <class T>
class [[nodiscard]] FrameResult {
 public:
  FrameResult(T value) : v_(std::move(value)) {}
  FrameResult(LiveErrorKind kind) : v_(kind) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  LiveErrorKind error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LiveErrorKind> v_;
};

// Seals one frame with the half; on success its counter has grown by one, on failure nothing
// changed.
FrameResult<SealedFrame> seal_frame(KeyHalf& half, FrameKind kind, ByteView plaintext);

// The same in two steps, for a frame sealed only when its connection writes it: `reserve_seal`
// checks what sealing checks and moves the half on as sealing would, giving the half as it stood
// (its counter the frame's); `seal_reserved` later seals with that copy into `out`, which it
// sizes. The frames come out exactly as `seal_frame` would have made them in the same order.
FrameResult<KeyHalf> reserve_seal(KeyHalf& half, std::size_t plaintext_size);
// `out` holds exactly the sealed frame's bytes.
void seal_reserved_into(const KeyHalf& half, FrameKind kind, ByteView plaintext, std::span<std::uint8_t> out);
template <class Buffer>
void seal_reserved(const KeyHalf& half, FrameKind kind, ByteView plaintext, Buffer& out) {
  out.resize(sealed_frame_min + plaintext.size());
  seal_reserved_into(half, kind, plaintext, std::span<std::uint8_t>(out.data(), out.size()));
}

// The host opening a joiner's frame: the plaintext of a data frame. On failure the receiving
// half is exactly as it was.
FrameResult<Bytes> open_frame(FrameKeys& keys, ByteView frame);
// The same, opened where it lies: the plaintext is written over the ciphertext, and the answer is
// its place inside `frame`. On failure the receiving half is as it was; the frame's body may have
// been cleared (a frame whose tag fails is never to be read).
FrameResult<std::span<std::uint8_t>> open_frame_in_place(FrameKeys& keys, std::span<std::uint8_t> frame);

// The same in two steps, for a frame opened on another thread: `check_frame` checks the header
// against the keys' order and generation (cheap, and the keys stay as they are);
// `open_checked_in_place` is the cryptographic work alone, touching no keys, and gives the body's
// place or nothing when the tag fails (the body may then be cleared). Once it has opened, the
// receiving half, still `from`, becomes `next`.
struct CheckedFrame {
  // The receiving half it was checked against, and the one it leaves.
  KeyHalf from;
  KeyHalf next;
};
FrameResult<CheckedFrame> check_frame(const FrameKeys& keys, ByteView frame);
// The frame that follows one still being opened, checked against the half as that one leaves
// it: nothing when it does not carry the same generation and the next counter (it then waits
// for the keys themselves).
std::optional<CheckedFrame> check_frame_after(const CheckedFrame& previous, ByteView frame);
std::optional<std::span<std::uint8_t>> open_checked_in_place(const CheckedFrame& checked,
                                                             std::span<std::uint8_t> frame);

// The next generation's key for the half, counter back to 0; "exhausted" at generation 255.
FrameResult<Unit> ratchet_key(KeyHalf& half);

// The host-led key advance: the sealed key-advance frame to send, after which the sending half
// is at the next generation.
FrameResult<SealedFrame> advance_keys(FrameKeys& keys);
// The same with the sealing left for later: the half to seal the (empty) key-advance frame with.
FrameResult<KeyHalf> reserve_advance(FrameKeys& keys);

// The joiner's side, for joining peers and tests: opens a host frame, following a key-advance
// frame by advancing the receiving half. The joiner's sending half is its own to advance.
struct OpenedFrame {
  FrameKind kind = FrameKind::data;
  Bytes plaintext;
};
FrameResult<OpenedFrame> open_host_frame(FrameKeys& keys, ByteView frame);

}  // namespace kl::live
