#pragma once
// What a page transport reports to its page, and the bytes that carry it: a receive answer
// is a run of records (kind, 32-bit big-endian length, body); a send is a batch of messages
// (32-bit big-endian length, bytes).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"

namespace kl {

struct TransportOpen {};
struct TransportMessage {
  Bytes bytes;
};
struct TransportClose {
  std::string reason;
  std::uint16_t code = 0;
};
using TransportEvent = std::variant<TransportOpen, TransportMessage, TransportClose>;

enum class RecordKind : std::uint8_t { open = 0, message = 1, close = 2 };

// The bytes an event stands for in a queue's byte count: a message's length, nothing else.
std::size_t event_weight(const TransportEvent& event);

void push_transport_record(Bytes& out, RecordKind kind, std::string_view body);
// Appends the event's record; false for a close, which ends an answer.
bool write_transport_event(Bytes& out, const TransportEvent& event);
// A close record's body: {"code":…,"reason":…}, compact, keys in that order.
std::string close_record_json(const TransportClose& close);

// Hands each message of a send batch to `take`, in order; fewer than 4 trailing bytes are
// ignored. False when a length announces more bytes than follow (the messages before it
// have been taken).
bool walk_batch(std::string_view batch, const std::function<void(std::string_view message)>& take);
// A batch of the messages, for the pages' side and tests.
Bytes make_batch(const std::vector<Bytes>& messages);

}  // namespace kl
