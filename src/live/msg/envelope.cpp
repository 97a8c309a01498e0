#include "live/msg/envelope.hpp"

#include <array>
#include <bit>
#include <new>
#include <string_view>
#include <type_traits>

#include "base/text.hpp"

namespace kl::live {

namespace {

constexpr std::array<char, 6> field_letters{'t', 's', 'c', 'n', 'q', 'b'};

std::string field_name(int index) { return std::string("`") + field_letters[index] + "`"; }

// Reads one frame front to back into values built in place. Every length is checked against the
// bytes left before anything is copied or reserved, so a forged length costs nothing. A step
// that fails records its fault and answers false; the first fault is the frame's.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> frame) : data_(frame) {}

  bool at_end() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  const std::string& fault() const { return fault_; }

  bool refuse(std::string description) {
    fault_ = std::move(description);
    return false;
  }

  bool need(std::size_t n) { return left() >= n || refuse("unexpected end of frame"); }

  std::uint8_t peek() const { return data_[pos_]; }
  std::uint8_t byte() { return data_[pos_++]; }

  std::uint64_t be(int width) {
    std::uint64_t n = 0;
    for (int i = 0; i < width; ++i) n = (n << 8) | data_[pos_++];
    return n;
  }

  bool length(int width, std::size_t& n) {
    if (!need(width)) return false;
    n = std::size_t(be(width));
    return true;
  }

  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Entering an array, map or extension spends one level; the caller gives it back on leaving.
  bool enter() {
    if (depth_ == 1) return refuse("depth limit exceeded");
    --depth_;
    return true;
  }
  void leave() { ++depth_; }

  bool value(Value& out);

 private:
  bool text(std::size_t n, Value& out);
  bool binary(std::size_t n, Value& out);
  bool array(std::size_t n, Value& out);
  bool map(std::size_t n, Value& out);
  bool extension(std::size_t n, Value& out);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = envelope_depth_limit;
  std::string fault_;
};

bool Reader::text(std::size_t n, Value& out) {
  if (!need(n)) return false;
  auto bytes = take(n);
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A body text that is not UTF-8 is kept, as bytes.
  if (valid_utf8(s)) {
    out.v.emplace<std::string>(s);
  } else {
    out.v.emplace<Bytes>(bytes.begin(), bytes.end());
  }
  return true;
}

bool Reader::binary(std::size_t n, Value& out) {
  if (!need(n)) return false;
  auto bytes = take(n);
  out.v.emplace<Bytes>(bytes.begin(), bytes.end());
  return true;
}

bool Reader::array(std::size_t n, Value& out) {
  if (!enter()) return false;
  auto& items = out.v.emplace<ValueArray>();
  // Every item takes at least one byte, so the bytes left bound what a count may reserve.
  items.reserve(std::min(n, left()));
  for (std::size_t i = 0; i < n; ++i) {
    if (!value(items.emplace_back())) return false;
  }
  leave();
  return true;
}

bool Reader::map(std::size_t n, Value& out) {
  if (!enter()) return false;
  auto& entries = out.v.emplace<ValueMap>();
  entries.reserve(std::min(n, left() / 2));
  for (std::size_t i = 0; i < n; ++i) {
    auto& entry = entries.emplace_back();
    if (!value(entry.key) || !value(entry.value)) return false;
  }
  leave();
  return true;
}

bool Reader::extension(std::size_t n, Value& out) {
  if (!enter() || !need(1 + n)) return false;
  auto& e = out.v.emplace<Extension>();
  e.type = std::int8_t(byte());
  auto bytes = take(n);
  e.data.assign(bytes.begin(), bytes.end());
  leave();
  return true;
}

bool Reader::value(Value& out) {
  if (!need(1)) return false;
  auto m = byte();
  if (m <= 0x7F) {
    out.v.emplace<std::uint64_t>(m);
    return true;
  }
  if (m >= 0xE0) {
    out.v.emplace<std::int64_t>(std::int8_t(m));
    return true;
  }
  if (m <= 0x8F) return map(m & 0x0F, out);
  if (m <= 0x9F) return array(m & 0x0F, out);
  if (m <= 0xBF) return text(m & 0x1F, out);

  auto sized = [&](int width, bool (Reader::*then)(std::size_t, Value&)) {
    std::size_t n = 0;
    return length(width, n) && (this->*then)(n, out);
  };
  auto number = [&](int width) {
    if (!need(width)) return false;
    out.v.emplace<std::uint64_t>(be(width));
    return true;
  };
  auto negative = [&](int width) {
    if (!need(width)) return false;
    // Sign-extend from the written width; a value that is not negative is held unsigned.
    int shift = 64 - 8 * width;
    out = Value::signed_int(std::int64_t(be(width) << shift) >> shift);
    return true;
  };
  auto fixed = [&](auto v, int width) {
    if (!need(width)) return false;
    out.v.emplace<decltype(v)>(std::bit_cast<decltype(v)>(
        static_cast<std::conditional_t<sizeof(v) == 4, std::uint32_t, std::uint64_t>>(be(width))));
    return true;
  };

  switch (m) {
    case 0xC0:
      out.v.emplace<Nil>();
      return true;
    case 0xC2:
      out.v.emplace<bool>(false);
      return true;
    case 0xC3:
      out.v.emplace<bool>(true);
      return true;
    case 0xC4:
      return sized(1, &Reader::binary);
    case 0xC5:
      return sized(2, &Reader::binary);
    case 0xC6:
      return sized(4, &Reader::binary);
    case 0xC7:
      return sized(1, &Reader::extension);
    case 0xC8:
      return sized(2, &Reader::extension);
    case 0xC9:
      return sized(4, &Reader::extension);
    case 0xCA:
      return fixed(float{}, 4);
    case 0xCB:
      return fixed(double{}, 8);
    case 0xCC:
      return number(1);
    case 0xCD:
      return number(2);
    case 0xCE:
      return number(4);
    case 0xCF:
      return number(8);
    case 0xD0:
      return negative(1);
    case 0xD1:
      return negative(2);
    case 0xD2:
      return negative(4);
    case 0xD3:
      return negative(8);
    case 0xD4:
      return extension(1, out);
    case 0xD5:
      return extension(2, out);
    case 0xD6:
      return extension(4, out);
    case 0xD7:
      return extension(8, out);
    case 0xD8:
      return extension(16, out);
    case 0xD9:
      return sized(1, &Reader::text);
    case 0xDA:
      return sized(2, &Reader::text);
    case 0xDB:
      return sized(4, &Reader::text);
    case 0xDC:
      return sized(2, &Reader::array);
    case 0xDD:
      return sized(4, &Reader::array);
    case 0xDE:
      return sized(2, &Reader::map);
    case 0xDF:
      return sized(4, &Reader::map);
    default:
      return refuse("reserved type byte 0xc1");
  }
}

// Which field a map key names: 0..5, -1 for an unknown key. A key type that cannot name a field
// is a fault; integer keys count only in an unsigned form, whatever their value.
bool field_of_key(Reader& r, int& field) {
  if (!r.need(1)) return false;
  auto m = r.peek();
  bool unsigned_form = m <= 0x7F || (m >= 0xCC && m <= 0xCF);
  bool text_or_binary = (m >= 0xA0 && m <= 0xBF) || (m >= 0xD9 && m <= 0xDB) || (m >= 0xC4 && m <= 0xC6);
  if (!unsigned_form && !text_or_binary) return r.refuse("invalid map key type");
  Value key;
  if (!r.value(key)) return false;
  field = -1;
  if (const auto* n = key.get<std::uint64_t>()) {
    if (*n < field_letters.size()) field = int(*n);
    return true;
  }
  std::string_view name;
  if (const auto* s = key.get<std::string>()) name = *s;
  if (const auto* b = key.get<Bytes>()) name = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  if (name.size() == 1) {
    for (int i = 0; i < int(field_letters.size()); ++i) {
      if (name[0] == field_letters[i]) field = i;
    }
  }
  return true;
}

bool set_field(Reader& r, Envelope& e, int index, Value& v) {
  auto bad_type = [&] { return r.refuse("invalid type for field " + field_name(index)); };
  if (index == 5) {
    e.b = std::move(v);
    return true;
  }
  if (index <= 1) {
    auto& field = index == 0 ? e.t : e.s;
    if (auto* s = std::get_if<std::string>(&v.v)) {
      field = std::move(*s);
    } else if (const auto* b = v.get<Bytes>()) {
      field.assign(b->begin(), b->end());
      // A text field sent as bytes (or as a string that is not UTF-8) must still be UTF-8.
      if (!valid_utf8(field)) return r.refuse("invalid UTF-8 in field " + field_name(index));
    } else {
      return bad_type();
    }
    return true;
  }
  if (v.get<std::int64_t>()) return r.refuse("field " + field_name(index) + " out of range");
  const auto* n = v.get<std::uint64_t>();
  if (!n) return bad_type();
  if (index == 2) {
    if (*n > 0xFFFFFFFFu) return r.refuse("field " + field_name(index) + " out of range");
    e.c = std::uint32_t(*n);
  } else {
    (index == 3 ? e.n : e.q) = *n;
  }
  return true;
}

bool positional(Reader& r, std::size_t count, Envelope& e) {
  if (count == 0) return r.refuse("invalid length 0, expected struct Envelope with 6 elements");
  if (count > field_letters.size()) return r.refuse("array had incorrect length, expected 6");
  for (std::size_t i = 0; i < count; ++i) {
    Value v;
    if (!r.value(v) || !set_field(r, e, int(i), v)) return false;
  }
  return true;
}

bool named(Reader& r, std::size_t count, Envelope& e) {
  std::array<bool, 6> seen{};
  for (std::size_t i = 0; i < count; ++i) {
    int index = -1;
    Value v;
    if (!field_of_key(r, index) || !r.value(v)) return false;
    if (index < 0) continue;
    if (seen[index]) return r.refuse("duplicate field " + field_name(index));
    seen[index] = true;
    if (!set_field(r, e, index, v)) return false;
  }
  return seen[0] || r.refuse("missing field `t`");
}

bool envelope(Reader& r, Envelope& e) {
  if (!r.need(1)) return false;
  auto m = r.byte();
  std::size_t count = 0;
  bool is_map = (m >= 0x80 && m <= 0x8F) || m == 0xDE || m == 0xDF;
  if ((m >= 0x80 && m <= 0x9F)) {
    count = m & 0x0F;
  } else if (m == 0xDC || m == 0xDE) {
    if (!r.length(2, count)) return false;
  } else if (m == 0xDD || m == 0xDF) {
    if (!r.length(4, count)) return false;
  } else {
    return r.refuse("expected a map or an array");
  }
  if (!r.enter()) return false;
  if (!(is_map ? named(r, count, e) : positional(r, count, e))) return false;
  r.leave();
  return true;
}

}  // namespace

Result<Envelope> decode_envelope(std::span<const std::uint8_t> frame) {
  Reader r(frame);
  Envelope e;
  // A tree takes up to about 80 bytes per frame byte (a one-byte item becomes a whole value);
  // a huge frame of tiny items can ask for more memory than there is, which is the peer's fault.
  try {
    if (!envelope(r, e)) return fail("bad frame: " + r.fault());
  } catch (const std::bad_alloc&) {
    return fail("bad frame: too large to decode");
  }
  if (!r.at_end()) return fail("bad frame: trailing bytes");
  return e;
}

Result<DecodedValue> decode_value(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DecodedValue out;
  if (!r.value(out.value)) return fail(r.fault());
  out.end = r.position();
  return out;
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
