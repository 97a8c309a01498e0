#pragma once
// DNS messages as mDNS carries them: names with compression, and the record types that
// DNS-SD needs (PTR, SRV, TXT, A, AAAA). Decoding takes outside bytes: a name pointer
// must point before the label that holds it (so no loop), and a count or length never
// reaches past the message's end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/net/address.hpp"

namespace kl::mdns {

// A name as its labels, without the empty root label.
using DnsName = std::vector<std::string>;

// "a.b.local." to labels; a "\." or "\\" inside a label is that character. Empty or
// malformed text (an empty label, a label over 63 bytes, a name over 255) gives none.
std::optional<DnsName> parse_name(std::string_view text);
// Labels to text ending in "."; "." and "\" inside a label are escaped with "\".
std::string name_text(const DnsName& name);
// ASCII letters compared without regard to case, as DNS compares names.
bool same_name(const DnsName& a, const DnsName& b);
// The lower-case text, for tables keyed by name.
std::string name_key(const DnsName& name);

namespace type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t any = 255;
}  // namespace type

inline constexpr std::uint16_t class_in = 1;

struct Question {
  DnsName name;
  std::uint16_t type = 0;
  bool unicast_response = false;  // the top bit of the class

  bool operator==(const Question&) const = default;
};

// One resource record; which fields hold data depends on its type (`target` for PTR and
// SRV, `priority`/`weight`/`port` for SRV, `strings` for TXT, `address` for A and AAAA,
// `raw` for any other type).
struct Record {
  DnsName name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  DnsName target;
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::vector<std::string> strings;
  net::IpAddress address;
  Bytes raw;

  bool operator==(const Record& o) const;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

inline constexpr std::uint16_t response_flags = 0x8400;

// The message as bytes, names compressed against earlier ones. Fails on a label over
// 63 bytes, a TXT string over 255 or a record over 65,535 bytes.
Result<Bytes> encode(const Message& m);
// The message in `bytes`; refused when truncated, when a name loops or is too long, or
// when a record's data does not match its type.
Result<Message> decode(const Bytes& bytes);

}  // namespace kl::mdns
