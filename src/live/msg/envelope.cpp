#include "live/msg/envelope.hpp"

#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "lib/text.hpp"

namespace kl::live {

namespace {

// A fault inside the reader; turned into the "bad frame: " text at the edge.
struct Fault {
  std::string description;
};

template <class T>
using Read = std::variant<T, Fault>;

constexpr std::array<char, 6> field_letters{'t', 's', 'c', 'n', 'q', 'b'};

std::string field_name(int index) { return std::string("`") + field_letters[index] + "`"; }

// Reads one frame front to back. Every length is checked against the bytes left before anything
// is copied or reserved, so a forged length costs nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> frame) : data_(frame) {}

  bool at_end() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }

  std::optional<Fault> need(std::size_t n) const {
    if (left() < n) return Fault{"unexpected end of frame"};
    return std::nullopt;
  }

  std::uint8_t peek() const { return data_[pos_]; }
  std::uint8_t byte() { return data_[pos_++]; }

  std::uint64_t be(int width) {
    std::uint64_t n = 0;
    for (int i = 0; i < width; ++i) n = (n << 8) | data_[pos_++];
    return n;
  }

  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Entering an array, map or extension spends one level; the caller gives it back on leaving.
  std::optional<Fault> enter() {
    if (depth_ == 1) return Fault{"depth limit exceeded"};
    --depth_;
    return std::nullopt;
  }
  void leave() { ++depth_; }

  Read<Value> value();

 private:
  Read<std::size_t> length(int width) {
    if (auto f = need(width)) return *f;
    auto n = be(width);
    return std::size_t(n);
  }
  Read<Value> text(std::size_t n);
  Read<Value> binary(std::size_t n);
  Read<Value> array(std::size_t n);
  Read<Value> map(std::size_t n);
  Read<Value> extension(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = envelope_depth_limit;
};

Read<Value> Reader::text(std::size_t n) {
  if (auto f = need(n)) return *f;
  auto bytes = take(n);
  std::string s(bytes.begin(), bytes.end());
  // A body text that is not UTF-8 is kept, as bytes.
  if (!valid_utf8(s)) return Value(Bytes(bytes.begin(), bytes.end()));
  return Value(std::move(s));
}

Read<Value> Reader::binary(std::size_t n) {
  if (auto f = need(n)) return *f;
  auto bytes = take(n);
  return Value(Bytes(bytes.begin(), bytes.end()));
}

Read<Value> Reader::array(std::size_t n) {
  if (auto f = enter()) return *f;
  ValueArray items;
  // Every item takes at least one byte, so the bytes left bound what a count may reserve.
  items.reserve(std::min(n, left()));
  for (std::size_t i = 0; i < n; ++i) {
    auto item = value();
    if (auto* f = std::get_if<Fault>(&item)) return *f;
    items.push_back(std::move(std::get<Value>(item)));
  }
  leave();
  return Value(std::move(items));
}

Read<Value> Reader::map(std::size_t n) {
  if (auto f = enter()) return *f;
  ValueMap entries;
  entries.reserve(std::min(n, left() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    auto key = value();
    if (auto* f = std::get_if<Fault>(&key)) return *f;
    auto item = value();
    if (auto* f = std::get_if<Fault>(&item)) return *f;
    entries.push_back({std::move(std::get<Value>(key)), std::move(std::get<Value>(item))});
  }
  leave();
  return Value(std::move(entries));
}

Read<Value> Reader::extension(std::size_t n) {
  if (auto f = enter()) return *f;
  if (auto f = need(1 + n)) return *f;
  Extension e;
  e.type = std::int8_t(byte());
  auto bytes = take(n);
  e.data.assign(bytes.begin(), bytes.end());
  leave();
  return Value(std::move(e));
}

Read<Value> Reader::value() {
  if (auto f = need(1)) return *f;
  auto m = byte();
  if (m <= 0x7F) return Value::unsigned_int(m);
  if (m >= 0xE0) return Value::signed_int(std::int8_t(m));
  if (m >= 0x80 && m <= 0x8F) return map(m & 0x0F);
  if (m >= 0x90 && m <= 0x9F) return array(m & 0x0F);
  if (m >= 0xA0 && m <= 0xBF) return text(m & 0x1F);

  auto sized = [&](int width, auto then) -> Read<Value> {
    auto n = length(width);
    if (auto* f = std::get_if<Fault>(&n)) return *f;
    return (this->*then)(std::get<std::size_t>(n));
  };
  auto number = [&](int width) -> Read<Value> {
    if (auto f = need(width)) return *f;
    return Value::unsigned_int(be(width));
  };
  auto negative = [&](int width) -> Read<Value> {
    if (auto f = need(width)) return *f;
    auto raw = be(width);
    // Sign-extend from the written width.
    int shift = 64 - 8 * width;
    return Value::signed_int(std::int64_t(raw << shift) >> shift);
  };

  switch (m) {
    case 0xC0: return Value();
    case 0xC2: return Value(false);
    case 0xC3: return Value(true);
    case 0xC4: return sized(1, &Reader::binary);
    case 0xC5: return sized(2, &Reader::binary);
    case 0xC6: return sized(4, &Reader::binary);
    case 0xC7: return sized(1, &Reader::extension);
    case 0xC8: return sized(2, &Reader::extension);
    case 0xC9: return sized(4, &Reader::extension);
    case 0xCA: {
      if (auto f = need(4)) return *f;
      return Value(std::bit_cast<float>(std::uint32_t(be(4))));
    }
    case 0xCB: {
      if (auto f = need(8)) return *f;
      return Value(std::bit_cast<double>(be(8)));
    }
    case 0xCC: return number(1);
    case 0xCD: return number(2);
    case 0xCE: return number(4);
    case 0xCF: return number(8);
    case 0xD0: return negative(1);
    case 0xD1: return negative(2);
    case 0xD2: return negative(4);
    case 0xD3: return negative(8);
    case 0xD4: return extension(1);
    case 0xD5: return extension(2);
    case 0xD6: return extension(4);
    case 0xD7: return extension(8);
    case 0xD8: return extension(16);
    case 0xD9: return sized(1, &Reader::text);
    case 0xDA: return sized(2, &Reader::text);
    case 0xDB: return sized(4, &Reader::text);
    case 0xDC: return sized(2, &Reader::array);
    case 0xDD: return sized(4, &Reader::array);
    case 0xDE: return sized(2, &Reader::map);
    case 0xDF: return sized(4, &Reader::map);
    default: return Fault{"reserved type byte 0xc1"};
  }
}

// Which field a map key names: 0..5, -1 for an unknown key, or a fault for a key type that
// cannot name a field. Integer keys count only in an unsigned form, whatever their value.
Read<int> field_of_key(Reader& r) {
  if (auto f = r.need(1)) return *f;
  auto m = r.peek();
  bool unsigned_form = m <= 0x7F || (m >= 0xCC && m <= 0xCF);
  bool text_or_binary = (m >= 0xA0 && m <= 0xBF) || m == 0xD9 || m == 0xDA || m == 0xDB || m == 0xC4 ||
                        m == 0xC5 || m == 0xC6;
  if (!unsigned_form && !text_or_binary) return Fault{"invalid map key type"};
  auto key = r.value();
  if (auto* f = std::get_if<Fault>(&key)) return *f;
  const auto& k = std::get<Value>(key);
  if (const auto* n = k.get<std::uint64_t>()) return *n < field_letters.size() ? int(*n) : -1;
  std::string_view name;
  if (const auto* s = k.get<std::string>()) name = *s;
  if (const auto* b = k.get<Bytes>()) name = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  if (name.size() != 1) return -1;
  for (int i = 0; i < int(field_letters.size()); ++i) {
    if (name[0] == field_letters[i]) return i;
  }
  return -1;
}

std::optional<Fault> set_field(Envelope& e, int index, Value v) {
  auto bad_type = [&] { return Fault{"invalid type for field " + field_name(index)}; };
  if (index == 5) {
    e.b = std::move(v);
    return std::nullopt;
  }
  if (index <= 1) {
    std::string text;
    if (auto* s = std::get_if<std::string>(&v.v)) {
      text = std::move(*s);
    } else if (const auto* b = v.get<Bytes>()) {
      text.assign(b->begin(), b->end());
      // A text field sent as bytes is read as its text only when it is UTF-8.
      if (!valid_utf8(text)) return Fault{"invalid UTF-8 in field " + field_name(index)};
    } else {
      return bad_type();
    }
    (index == 0 ? e.t : e.s) = std::move(text);
    return std::nullopt;
  }
  if (v.get<std::int64_t>()) return Fault{"field " + field_name(index) + " out of range"};
  const auto* n = v.get<std::uint64_t>();
  if (!n) return bad_type();
  if (index == 2) {
    if (*n > 0xFFFFFFFFu) return Fault{"field " + field_name(index) + " out of range"};
    e.c = std::uint32_t(*n);
  } else {
    (index == 3 ? e.n : e.q) = *n;
  }
  return std::nullopt;
}

Read<Envelope> positional(Reader& r, std::size_t count) {
  if (count == 0) return Fault{"invalid length 0, expected struct Envelope with 6 elements"};
  if (count > field_letters.size()) return Fault{"array had incorrect length, expected 6"};
  Envelope e;
  for (std::size_t i = 0; i < count; ++i) {
    auto v = r.value();
    if (auto* f = std::get_if<Fault>(&v)) return *f;
    if (auto f = set_field(e, int(i), std::move(std::get<Value>(v)))) return *f;
  }
  return e;
}

Read<Envelope> named(Reader& r, std::size_t count) {
  Envelope e;
  std::array<bool, 6> seen{};
  for (std::size_t i = 0; i < count; ++i) {
    auto field = field_of_key(r);
    if (auto* f = std::get_if<Fault>(&field)) return *f;
    auto index = std::get<int>(field);
    auto v = r.value();
    if (auto* f = std::get_if<Fault>(&v)) return *f;
    if (index < 0) continue;
    if (seen[index]) return Fault{"duplicate field " + field_name(index)};
    seen[index] = true;
    if (auto f = set_field(e, index, std::move(std::get<Value>(v)))) return *f;
  }
  if (!seen[0]) return Fault{"missing field `t`"};
  return e;
}

Read<Envelope> envelope(Reader& r) {
  if (auto f = r.need(1)) return *f;
  auto m = r.byte();
  std::optional<std::size_t> array_len, map_len;
  auto read_len = [&](int width) -> std::optional<Fault> {
    if (auto f = r.need(width)) return f;
    auto n = std::size_t(r.be(width));
    (m >= 0xDE || (m >= 0x80 && m <= 0x8F) ? map_len : array_len) = n;
    return std::nullopt;
  };
  if (m >= 0x80 && m <= 0x8F) {
    map_len = m & 0x0F;
  } else if (m >= 0x90 && m <= 0x9F) {
    array_len = m & 0x0F;
  } else if (m == 0xDC || m == 0xDE) {
    if (auto f = read_len(2)) return *f;
  } else if (m == 0xDD || m == 0xDF) {
    if (auto f = read_len(4)) return *f;
  } else {
    return Fault{"expected a map or an array"};
  }
  if (auto f = r.enter()) return *f;
  auto result = map_len ? named(r, *map_len) : positional(r, *array_len);
  r.leave();
  return result;
}

}  // namespace

Result<Envelope> decode_envelope(std::span<const std::uint8_t> frame) {
  Reader r(frame);
  auto e = envelope(r);
  if (auto* f = std::get_if<Fault>(&e)) return fail("bad frame: " + f->description);
  if (!r.at_end()) return fail("bad frame: trailing bytes");
  return std::move(std::get<Envelope>(e));
}

void write_envelope(Bytes& out, const LiveMessage& message) {
  auto entries = 1 + !message.s.empty() + (message.c != 0) + (message.n != 0) + (message.q != 0) + !message.b.is_nil();
  out.push_back(std::uint8_t(0x80 + entries));
  auto key = [&](char letter) {
    out.push_back(0xA1);
    out.push_back(std::uint8_t(letter));
  };
  key('t');
  write_text(out, message.t);
  if (!message.s.empty()) {
    key('s');
    write_text(out, message.s);
  }
  if (message.c != 0) {
    key('c');
    write_unsigned(out, message.c);
  }
  if (message.n != 0) {
    key('n');
    write_unsigned(out, message.n);
  }
  if (message.q != 0) {
    key('q');
    write_unsigned(out, message.q);
  }
  if (!message.b.is_nil()) {
    key('b');
    write_value(out, message.b);
  }
}

Bytes encode_envelope(const LiveMessage& message) {
  Bytes out;
  write_envelope(out, message);
  return out;
}

}  // namespace kl::live
