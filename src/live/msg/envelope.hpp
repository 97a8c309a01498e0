#pragma once
// The live protocol's one message record and its MessagePack form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "live/msg/value.hpp"
#include "live/raw_bytes.hpp"

namespace kl::live {

// Fields in wire order: the positional form's element order and the writer's key order.
struct Envelope {
  std::string t;        // message kind
  std::string s;        // a text whose meaning belongs to the kind
  std::uint32_t c = 0;  // a client id, 0 for none
  std::uint64_t n = 0;  // the sender's own number for the message
  std::uint64_t q = 0;  // a position in the numbered edit log
  Value b;              // the kind's body; nil when absent

  bool operator==(const Envelope&) const = default;
};

// An outgoing message has exactly the envelope's fields.
using LiveMessage = Envelope;

inline LiveMessage new_message(std::string kind) {
  LiveMessage m;
  m.t = std::move(kind);
  return m;
}

// The nesting allowance of one frame: the envelope is level 1, and a container at level 1024 is
// refused.
inline constexpr int envelope_depth_limit = 1024;

// One whole frame to one envelope; a fault is a text beginning "bad frame: ".
//
// The decoded body takes at most 8 bytes per byte of the frame, and a count or length in the
// frame reserves nothing before the bytes it promises have been seen. Decoding, encoding,
// comparing and freeing loop instead of recursing, keeping the open containers in fixed arrays
// of 8 KiB, so the stack a thread needs to decode outside input does not grow with the depth a
// peer nests to (see envelope_codec_stack).
Result<Envelope> decode_envelope(ByteView frame);

// The same for a frame lying in storage the caller owns, `size` bytes from `at`. A body whose
// stored bytes are most of the storage, and at least `body_taken_from`, takes the storage over as
// its byte block instead of a copy: its texts and binaries stay where they were read, and
// `storage` is left empty. Otherwise `storage` is left as it was, for the caller to reuse.
//
// Below 1 MiB a frame's buffer is worth more to its connection, for the next frame, than the
// copy it would save: the live server keeps spares up to its inbox pause bound (1 MiB by
// default), and a 64 KiB body taking its buffer over cost the server's thread more per frame
// than copying the body out, as bench/live_net measured.
inline constexpr std::size_t body_taken_from = std::size_t(1) << 20;
Result<Envelope> decode_envelope(RawBytes& storage, std::size_t at, std::size_t size);

// The stack that decoding, encoding, comparing and freeing any envelope take at the most, the
// deepest accepted body included, under the sanitizers too (a recursive decoder would need
// about 2 MiB there): the codec's share of a thread that handles outside input, far below a
// default thread stack. The unit tests run the deepest body on a thread of exactly this size.
inline constexpr std::size_t envelope_codec_stack = 64 * 1024;

// One MessagePack value from the front of the bytes, with the same reader and a nesting allowance
// (the value is level 1; a container at `depth_limit` is refused, at most `state_depth_limit`): the value and the
// position just after it. Bytes after it are left to the caller. A fault is its bare description, without the frame
// prefix.
struct DecodedValue {
  Value value;
  std::size_t end = 0;
};
Result<DecodedValue> decode_value(ByteView bytes, int depth_limit = envelope_depth_limit);

// The session state record holds a logged edit's `ops` one level deeper than the edit's frame
// did (record, log, entry, ops against envelope, body, ops). Its reader allows that one level
// more, so whatever an editor may send reads back from the record the session writes of it.
inline constexpr int state_depth_limit = envelope_depth_limit + 1;

// Always the named form, smallest encodings, default fields left out. Cannot fail.
Bytes encode_envelope(const LiveMessage& message);
void write_envelope(Bytes& out, const LiveMessage& message);

}  // namespace kl::live
