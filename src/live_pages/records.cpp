/*
 * Turns transport events into the bytes a page receives and splits the batches a page sends. Both
 * directions use the same big-endian length, but only records carry a kind byte. The weight
 * functions count memory held in a queue, while record_size counts bytes in an answer, so the two
 * must not be mixed.
 */
#include "live_pages/records.hpp"

#include <nlohmann/json.hpp>

namespace kl {

namespace {

// Each cast keeps the low 8 bits, highest byte first: 258 becomes 0, 0, 1, 2.
void push_u32(Bytes& out, std::uint32_t n) {
  out.push_back(std::uint8_t(n >> 24));
  out.push_back(std::uint8_t(n >> 16));
  out.push_back(std::uint8_t(n >> 8));
  out.push_back(std::uint8_t(n));
}

// The caller must have checked for four bytes. Going through uint8_t first keeps a byte of 0x80 or
// more from being sign-extended where char is signed.
std::uint32_t read_u32(std::string_view at) {
  return std::uint32_t(std::uint8_t(at[0])) << 24 | std::uint32_t(std::uint8_t(at[1])) << 16 |
         std::uint32_t(std::uint8_t(at[2])) << 8 | std::uint32_t(std::uint8_t(at[3]));
}

}  // namespace

std::size_t event_weight(const TransportEvent& event) {
  if (const auto* m = std::get_if<TransportMessage>(&event)) return message_weight(m->bytes);
  if (const auto* c = std::get_if<TransportClose>(&event)) return queued_message_cost + c->reason.size();
  return queued_message_cost;
}

std::size_t message_weight(const Bytes& message) { return queued_message_cost + message.size(); }

// Must agree with write_transport_event: one kind byte and four length bytes, then the body. A
// message of 10 bytes makes a record of 15.
std::size_t record_size(const TransportEvent& event) {
  if (const auto* m = std::get_if<TransportMessage>(&event)) return 5 + m->bytes.size();
  if (const auto* c = std::get_if<TransportClose>(&event)) return 5 + close_record_json(*c).size();
  return 5;
}

void push_transport_record(Bytes& out, RecordKind kind, std::string_view body) {
  out.push_back(std::uint8_t(kind));
  // The length field has 32 bits, so a body must stay below 4 GiB for its record to be readable.
  push_u32(out, std::uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

std::string close_record_json(const TransportClose& close) {
  // nlohmann's plain object sorts its keys: "code" before "reason". A peer's reason that is
  // not UTF-8 is written with replacement characters rather than refused.
  nlohmann::json body = {{"code", close.code}, {"reason", close.reason}};
  // With nlohmann's default strict handler, dump would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool write_transport_event(Bytes& out, const TransportEvent& event) {
  if (std::holds_alternative<TransportOpen>(event)) {
    push_transport_record(out, RecordKind::open, {});
    return true;
  }
  if (const auto* m = std::get_if<TransportMessage>(&event)) {
    const auto& b = m->bytes;
    push_transport_record(out, RecordKind::message, {reinterpret_cast<const char*>(b.data()), b.size()});
    return true;
  }
  push_transport_record(out, RecordKind::close, close_record_json(std::get<TransportClose>(event)));
  return false;
}

// The views given to `take` point into the batch, so a taker that keeps a message must copy it.
// The bytes 0 0 0 2 'h' 'i' 0 yield "hi" and true, the lone last byte being ignored; 0 0 0 5 'h'
// 'i' yields nothing and false.
bool walk_batch(std::string_view batch, const std::function<void(std::string_view message)>& take) {
  while (batch.size() >= 4) {
    const std::uint32_t n = read_u32(batch);
    batch.remove_prefix(4);
    if (batch.size() < n) return false;
    take(batch.substr(0, n));
    batch.remove_prefix(n);
  }
  return true;
}

// An empty message still takes its four length bytes, and walk_batch hands it back as an empty
// view.
Bytes make_batch(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const auto& m : messages) {
    push_u32(out, std::uint32_t(m.size()));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace kl
