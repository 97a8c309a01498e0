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

// What a queued message costs beyond its body: its event's slot in the queue and its body's
// allocation (header and rounding). An empty message weighs this much, so a bound of bytes
// holds whatever the mix of sizes.
inline constexpr std::size_t queued_message_cost = sizeof(TransportEvent) + 32;

// The bytes an event stands for in a queue's byte count: what it holds plus its fixed cost.
std::size_t event_weight(const TransportEvent& event);
// The same for a message on its way out to a peer.
std::size_t message_weight(const Bytes& message);
// The bytes of the event's record in a receive answer.
std::size_t record_size(const TransportEvent& event);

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
