/*
 * Turns DNS messages into bytes and back, and names into text and back. `encode` writes the
 * header, questions and records through one `Writer`, whose table of name offsets counts from the
 * message's first byte, so a writer serves a single message from its start. `decode` walks the
 * bytes with one `Reader`, whose failure flag stays set, so a run of fields is read first and
 * checked once at the end. One bad field refuses the whole message in either direction. The text
 * functions stand apart from both and share only the length limits.
 */
#include "platform/mdns/dns.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.hpp"

namespace kl::mdns {
namespace {

// 63 is the most that six bits hold: the top two bits of a length byte mark a pointer, which
// `Reader::name` relies on.
constexpr std::size_t max_label = 63;
constexpr std::size_t max_name = 255;  // in wire form, with the length bytes and the root

// Starts at 1 for the root byte, then adds a length byte per label: "a.local." takes 1 + 2 + 6 =
// 9.
std::size_t wire_length(const DnsName& name) {
  std::size_t n = 1;
  for (const auto& l : name) n += l.size() + 1;
  return n;
}

class Writer {
 public:
  Bytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
  }
  void u32(std::uint32_t v) {
    u16(std::uint16_t(v >> 16));
    u16(std::uint16_t(v));
  }
  void put(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

  // Writes labels until the rest of the name is already in the message, then ends with a pointer
  // to it. With "a.local." written at offset 12, "local" is known at 14, so "b.local." becomes the
  // label "b" and the bytes C0 0E. Suffixes match without regard to case, so a shared tail comes
  // out in the case first written. A failure can leave part of a name in `out`; the caller must
  // then discard the buffer, as `encode` does.
  Status name(const DnsName& n) {
    if (wire_length(n) > max_name) return fail("name too long");
    for (std::size_t i = 0; i < n.size(); ++i) {
      const auto key = suffix_key(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(std::uint16_t(0xC000 | it->second));
        return ok_status();
      }
      if (n[i].empty() || n[i].size() > max_label) return fail("bad label");
      // A pointer holds 14 bits: later names can point only to the first 16 KiB.
      if (out.size() < 0x4000) offsets_.emplace(key, std::uint16_t(out.size()));
      u8(std::uint8_t(n[i].size()));
      put(n[i]);
    }
    u8(0);
    return ok_status();
  }

 private:
  // The zero byte after each label keeps the label borders in the key: without it the labels "ab",
  // "c" and "a", "bc" would share one offset.
  static std::string suffix_key(const DnsName& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.size(); ++i) {
      for (char c : n[i]) k += ascii_lower(c);
      k += '\0';
    }
    return k;
  }
  std::map<std::string, std::uint16_t> offsets_;
};

Status write_record(Writer& w, const Record& r) {
  if (auto s = w.name(r.name); !s) return s;
  w.u16(r.type);
  w.u16(std::uint16_t((r.cache_flush ? 0x8000 : 0) | class_in));
  w.u32(r.ttl);
  // The data's length is unknown until compression has run, so two bytes are held here and filled
  // in at the end. An index is kept, not a pointer, because `out` may reallocate as it grows.
  const std::size_t length_at = w.out.size();
  w.u16(0);
  switch (r.type) {
    case type::ptr:
      if (auto s = w.name(r.target); !s) return s;
      break;
    case type::srv:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      // Names in SRV data may be compressed in mDNS (unlike unicast DNS).
      if (auto s = w.name(r.target); !s) return s;
      break;
    case type::txt:
      // TXT data holds at least one string, so an empty list goes out as one empty string, and
      // `decode` gives it back as such.
      if (r.strings.empty()) w.u8(0);
      for (const auto& s : r.strings) {
        if (s.size() > 255) return fail("TXT string over 255 bytes");
        w.u8(std::uint8_t(s.size()));
        w.put(s);
      }
      break;
    case type::a: {
      auto v4 = r.address.as_v4();
      if (!r.address.is_v4() || !v4) return fail("A record without an IPv4 address");
      w.out.insert(w.out.end(), v4->begin(), v4->end());
      break;
    }
    case type::aaaa:
      if (r.address.is_v4()) return fail("AAAA record with an IPv4 address");
      w.out.insert(w.out.end(), r.address.bytes().begin(), r.address.bytes().end());
      break;
    default:
      w.out.insert(w.out.end(), r.raw.begin(), r.raw.end());
  }
  const std::size_t length = w.out.size() - length_at - 2;
  if (length > 0xFFFF) return fail("record too long");
  w.out[length_at] = std::uint8_t(length >> 8);
  w.out[length_at + 1] = std::uint8_t(length);
  return ok_status();
}

// Reads forward over bytes it does not own, which must outlive it. After a failure `left` answers
// 0, so later reads give zeros or empty values and leave `pos` alone; callers may test `failed`
// after several reads.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}

  std::size_t pos = 0;
  bool failed = false;

  std::size_t left() const { return failed ? 0 : b_.size() - pos; }
  std::uint8_t u8() {
    if (left() < 1) return failed = true, 0;
    return b_[pos++];
  }
  std::uint16_t u16() {
    if (left() < 2) return failed = true, 0;
    pos += 2;
    return std::uint16_t(b_[pos - 2] << 8 | b_[pos - 1]);
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string text(std::size_t n) {
    if (left() < n) return failed = true, std::string();
    pos += n;
    return std::string(b_.begin() + long(pos - n), b_.begin() + long(pos));
  }

  // A name at `pos`; after it `pos` stands past its first pointer or its root byte.
  DnsName name() {
    DnsName out;
    std::size_t at = pos, length = 1;
    std::optional<std::size_t> resume;
    while (!failed) {
      if (at >= b_.size()) break;
      const std::uint8_t len = b_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) break;
        const std::size_t to = std::size_t(len & 0x3F) << 8 | b_[at + 1];
        // Only backwards, to before this label: every jump goes lower, so none loops.
        if (to >= at) break;
        // Only the first pointer settles where reading goes on: a name whose pointer stands at 42
        // leaves `pos` at 44, however many jumps follow.
        if (!resume) resume = at + 2;
        at = to;
        continue;
      }
      if (len & 0xC0) break;  // the reserved label kinds
      if (len == 0) {
        pos = resume ? *resume : at + 1;
        return out;
      }
      // The total runs on across jumps, so labels met again through a pointer count again, and the
      // name is refused once it passes 255 bytes.
      length += len + 1;
      if (length > max_name || at + 1 + len > b_.size()) break;
      out.emplace_back(b_.begin() + long(at + 1), b_.begin() + long(at + 1 + len));
      at += 1 + len;
    }
    failed = true;
    return {};
  }

 private:
  const Bytes& b_;
};

std::optional<Question> read_question(Reader& r) {
  Question q;
  q.name = r.name();
  q.type = r.u16();
  const auto cls = r.u16();
  q.unicast_response = (cls & 0x8000) != 0;
  if (r.failed) return std::nullopt;
  return q;
}

std::optional<Record> read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  const auto cls = r.u16();
  rec.cache_flush = (cls & 0x8000) != 0;
  rec.ttl = r.u32();
  const std::size_t length = r.u16();
  // Checked before `end` is used, so the data's end lies within the message whatever length the
  // record gives.
  if (r.failed || r.left() < length) return std::nullopt;
  const std::size_t end = r.pos + length;
  switch (rec.type) {
    case type::ptr:
      rec.target = r.name();
      break;
    case type::srv:
      rec.priority = r.u16();
      rec.weight = r.u16();
      rec.port = r.u16();
      rec.target = r.name();
      break;
    case type::txt:
      while (!r.failed && r.pos < end) {
        const std::size_t n = r.u8();
        // Holds each string inside this record; the reader alone would stop only at the message's
        // end.
        if (r.pos + n > end) return std::nullopt;
        rec.strings.push_back(r.text(n));
      }
      break;
    case type::a: {
      if (length != 4) return std::nullopt;
      std::array<std::uint8_t, 4> b{};
      for (auto& x : b) x = r.u8();
      rec.address = net::IpAddress::v4(b);
      break;
    }
    case type::aaaa: {
      if (length != 16) return std::nullopt;
      std::array<std::uint8_t, 16> b{};
      for (auto& x : b) x = r.u8();
      rec.address = net::IpAddress::v6(b);
      break;
    }
    default: {
      // Kept as raw bytes: a compressed name inside would still hold an offset into the message it
      // came from.
      auto t = r.text(length);
      rec.raw.assign(t.begin(), t.end());
    }
  }
  // The fields must fill the data exactly. A PTR or SRV name is read without regard to `end`, so
  // this is what refuses one that runs into the next record or leaves bytes over.
  if (r.failed || r.pos != end) return std::nullopt;
  return rec;
}

}  // namespace

// The final dot is optional, and "." alone gives none. A backslash takes the next character as it
// is, so "a\.b.local." gives the labels "a.b" and "local"; a backslash at the end of the text is
// refused.
std::optional<DnsName> parse_name(std::string_view text) {
  DnsName out;
  std::string label;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      label += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (label.empty() || label.size() > max_label) return std::nullopt;
      out.push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  if (escaped || label.size() > max_label) return std::nullopt;
  if (!label.empty()) out.push_back(std::move(label));
  if (out.empty() || wire_length(out) > max_name) return std::nullopt;
  return out;
}

std::string name_text(const DnsName& name) {
  std::string out;
  for (const auto& l : name) {
    for (char c : l) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

bool same_name(const DnsName& a, const DnsName& b) { return name_key(a) == name_key(b); }

// Built on the escaped text, so a dot inside a label and a dot between labels give different keys.
std::string name_key(const DnsName& name) {
  std::string out = name_text(name);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Names are compared byte for byte here, case included, unlike in `same_name`.
bool Record::operator==(const Record& o) const {
  return name == o.name && type == o.type && cache_flush == o.cache_flush && ttl == o.ttl && target == o.target &&
         priority == o.priority && weight == o.weight && port == o.port && strings == o.strings &&
         address == o.address && raw == o.raw;
}

Result<Bytes> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(std::uint16_t(m.questions.size()));
  w.u16(std::uint16_t(m.answers.size()));
  w.u16(std::uint16_t(m.authorities.size()));
  w.u16(std::uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto s = w.name(q.name); !s) return fail(s.error());
    w.u16(q.type);
    w.u16(std::uint16_t((q.unicast_response ? 0x8000 : 0) | class_in));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto s = write_record(w, r); !s) return fail(s.error());
  return std::move(w.out);
}

Result<Message> decode(const Bytes& bytes) {
  Reader r(bytes);
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  // Braces evaluate their items from left to right, so the four reads follow the header's order:
  // questions, answers, authorities, additionals.
  const std::size_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  if (r.failed) return fail("truncated header");
  // A question takes at least 5 bytes and a record 11: counts that the rest cannot hold
  // are refused before anything is reserved for them.
  if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > r.left()) return fail("counts past the end");
  for (std::size_t i = 0; i < counts[0]; ++i) {
    auto q = read_question(r);
    if (!q) return fail("bad question");
    m.questions.push_back(std::move(*q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s)
    for (std::size_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec) return fail("bad record");
      sections[s]->push_back(std::move(*rec));
    }
  // Bytes after the last counted record are not looked at and do not fail the message.
  return m;
}

}  // namespace kl::mdns
