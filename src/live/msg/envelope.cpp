#include "live/msg/envelope.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <string_view>

#include "base/text.hpp"
#include "live/msg/value_tree.hpp"

namespace kl::live {

namespace {

constexpr std::array<char, 6> field_letters{'t', 's', 'c', 'n', 'q', 'b'};

std::string field_name(int index) { return std::string("`") + field_letters[index] + "`"; }

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// One MessagePack item as its header and payload give it; a container's children follow it.
struct Item {
  ValueKind kind = ValueKind::nil;
  std::uint64_t size = 0;    // length of a text, binary or extension; items of an array; pairs of a map
  std::uint64_t number = 0;  // a boolean, an integer (a negative one in two's complement), a float's bits
  std::int8_t extension_type = 0;
  ByteView payload;  // the bytes of a text, binary or extension

  bool is_container() const { return kind == ValueKind::array || kind == ValueKind::map; }
  std::uint64_t children() const { return kind == ValueKind::map ? 2 * size : kind == ValueKind::array ? size : 0; }
};

// Reads one frame front to back. Every length is checked against the bytes left before anything
// is copied, and a value is read through once to check it and measure its tree before the tree
// is built at its final size, so a forged length or count costs nothing. A step that fails
// records its fault and answers false; the first fault is the frame's.
class Reader {
 public:
  explicit Reader(ByteView frame) : data_(frame) {}

  // Storage the frame lies in that its body may take over (see decode_envelope).
  RawBytes* storage = nullptr;

  bool at_end() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  ByteView since(std::size_t start) const { return data_.subspan(start, pos_ - start); }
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

  bool length(int width, std::uint64_t& n) {
    if (!need(width)) return false;
    n = be(width);
    return true;
  }

  ByteView take(std::size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // The envelope's own level: entering it spends one of the frame's nesting allowance.
  int depth_left() const { return depth_; }
  bool enter() {
    if (depth_ == 1) return refuse("depth limit exceeded");
    --depth_;
    return true;
  }
  void leave() { ++depth_; }

  // The type byte and whatever length or number follows it.
  [[gnu::always_inline]] inline bool header(Item& item);
  // The bytes a text, binary or extension carries.
  [[gnu::always_inline]] inline bool payload(Item& item);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  int depth_ = envelope_depth_limit;
  std::string fault_;
};

inline bool Reader::header(Item& item) {
  if (!need(1)) return false;
  auto m = byte();
  auto is = [&](ValueKind kind, std::uint64_t size = 0) {
    item.kind = kind;
    item.size = size;
    return true;
  };
  auto sized = [&](ValueKind kind, int width) {
    item.kind = kind;
    return length(width, item.size);
  };
  auto number = [&](ValueKind kind, int width) {
    if (!need(width)) return false;
    item.kind = kind;
    item.number = be(width);
    return true;
  };
  auto signed_number = [&](int width) {
    if (!need(width)) return false;
    // Sign-extend from the written width; a value that is not negative is held unsigned.
    int shift = 64 - 8 * width;
    auto n = std::int64_t(be(width) << shift) >> shift;
    item.kind = n < 0 ? ValueKind::negative_int : ValueKind::unsigned_int;
    item.number = std::uint64_t(n);
    return true;
  };

  if (m <= 0x7F) {
    item.number = m;
    return is(ValueKind::unsigned_int);
  }
  if (m >= 0xE0) {
    item.number = std::uint64_t(std::int64_t(std::int8_t(m)));
    return is(ValueKind::negative_int);
  }
  if (m <= 0x8F) return is(ValueKind::map, m & 0x0F);
  if (m <= 0x9F) return is(ValueKind::array, m & 0x0F);
  if (m <= 0xBF) return is(ValueKind::text, m & 0x1F);

  switch (m) {
    case 0xC0:
      return is(ValueKind::nil);
    case 0xC2:
    case 0xC3:
      item.number = m == 0xC3;
      return is(ValueKind::boolean);
    case 0xC4:
      return sized(ValueKind::binary, 1);
    case 0xC5:
      return sized(ValueKind::binary, 2);
    case 0xC6:
      return sized(ValueKind::binary, 4);
    case 0xC7:
      return sized(ValueKind::extension, 1);
    case 0xC8:
      return sized(ValueKind::extension, 2);
    case 0xC9:
      return sized(ValueKind::extension, 4);
    case 0xCA:
      return number(ValueKind::float32, 4);
    case 0xCB:
      return number(ValueKind::float64, 8);
    case 0xCC:
      return number(ValueKind::unsigned_int, 1);
    case 0xCD:
      return number(ValueKind::unsigned_int, 2);
    case 0xCE:
      return number(ValueKind::unsigned_int, 4);
    case 0xCF:
      return number(ValueKind::unsigned_int, 8);
    case 0xD0:
      return signed_number(1);
    case 0xD1:
      return signed_number(2);
    case 0xD2:
      return signed_number(4);
    case 0xD3:
      return signed_number(8);
    case 0xD4:
      return is(ValueKind::extension, 1);
    case 0xD5:
      return is(ValueKind::extension, 2);
    case 0xD6:
      return is(ValueKind::extension, 4);
    case 0xD7:
      return is(ValueKind::extension, 8);
    case 0xD8:
      return is(ValueKind::extension, 16);
    case 0xD9:
      return sized(ValueKind::text, 1);
    case 0xDA:
      return sized(ValueKind::text, 2);
    case 0xDB:
      return sized(ValueKind::text, 4);
    case 0xDC:
      return sized(ValueKind::array, 2);
    case 0xDD:
      return sized(ValueKind::array, 4);
    case 0xDE:
      return sized(ValueKind::map, 2);
    case 0xDF:
      return sized(ValueKind::map, 4);
    default:
      return refuse("reserved type byte 0xc1");
  }
}

inline bool Reader::payload(Item& item) {
  if (item.kind == ValueKind::text || item.kind == ValueKind::binary) {
    if (!need(item.size)) return false;
    item.payload = take(item.size);
  } else if (item.kind == ValueKind::extension) {
    if (!need(1 + item.size)) return false;
    item.extension_type = std::int8_t(byte());
    item.payload = take(item.size);
  }
  return true;
}

// What the item keeps in the tree's byte block (see value.hpp).
std::uint64_t stored_bytes(const Item& item) {
  switch (item.kind) {
    case ValueKind::text:
    case ValueKind::binary:
      return item.size;
    case ValueKind::extension:
      return 1 + item.size;
    case ValueKind::unsigned_int:
      return item.number > 0xFFFFFFFFu ? 8 : 0;
    case ValueKind::negative_int:
      return std::int64_t(item.number) < INT32_MIN ? 8 : 0;
    case ValueKind::float64:
      return 8;
    default:
      return 0;
  }
}

// A number whose 8 bytes the tree keeps in its byte block: only ever one written in 8 bytes.
bool kept_as_word(const Item& item) {
  auto number =
      item.kind == ValueKind::unsigned_int || item.kind == ValueKind::negative_int || item.kind == ValueKind::float64;
  return number && stored_bytes(item) == 8;
}

// Reads one whole value, checking it, and counts the nodes and bytes its tree takes. Nothing is
// allocated. `depth_left` is the nesting allowance where the value stands: entering an array,
// map or extension spends one level, and none may be entered with one level left.
bool measure(Reader& r, int depth_left, detail::TreeSize& size) {
  // Children still to come in each open container, innermost last.
  std::array<std::uint64_t, state_depth_limit> children_left;
  int open = 0;
  do {
    Item item;
    if (!r.header(item)) return false;
    if ((item.is_container() || item.kind == ValueKind::extension) && depth_left - open == 1) {
      return r.refuse("depth limit exceeded");
    }
    if (!r.payload(item)) return false;
    // Only a frame over 256 MiB can hold an item this large; a larger count than the bytes left
    // is left to fail as a frame cut short.
    if (item.size > value_size_limit && (!item.is_container() || item.children() <= r.left())) {
      return r.refuse("too large to decode");
    }
    size.nodes += 1;
    size.bytes += stored_bytes(item);
    if (item.children() > 0) {
      children_left[open++] = item.children();
      continue;
    }
    while (open > 0 && --children_left[open - 1] == 0) --open;
  } while (open > 0);
  if (size.nodes > value_tree_limit || size.bytes > value_tree_limit) return r.refuse("too large to decode");
  return true;
}

// Builds the tree of a value that `measure` checked and measured. With a `block` that `bytes`
// lie in, the tree takes the block over and its stored values stay where they were read.
Value build(ByteView bytes, detail::TreeSize size, RawBytes* block = nullptr) {
  Reader r(bytes);
  const std::uint8_t* base = block ? block->data() : nullptr;
  detail::TreeBuilder tree =
      block ? detail::TreeBuilder(size.nodes, std::move(*block)) : detail::TreeBuilder(size.nodes, size.bytes);
  auto run = [&](ValueKind kind, ByteView payload) {
    if (base) {
      tree.add_run_at(kind, payload.size(), std::size_t(payload.data() - base));
    } else {
      kind == ValueKind::text ? tree.add_text(payload) : tree.add_binary(payload);
    }
  };
  do {
    Item item;
    r.header(item);
    // A number kept in the byte block was the 8 bytes just read.
    if (base && kept_as_word(item)) {
      tree.add_word_at(item.kind, item.number, std::size_t(bytes.data() + r.position() - 8 - base));
      continue;
    }
    r.payload(item);
    switch (item.kind) {
      case ValueKind::nil:
        tree.add_nil();
        break;
      case ValueKind::boolean:
        tree.add_bool(item.number != 0);
        break;
      case ValueKind::unsigned_int:
        tree.add_unsigned(item.number);
        break;
      case ValueKind::negative_int:
        tree.add_negative(std::int64_t(item.number));
        break;
      case ValueKind::float32:
        tree.add_float32(std::bit_cast<float>(std::uint32_t(item.number)));
        break;
      case ValueKind::float64:
        tree.add_float64(std::bit_cast<double>(item.number));
        break;
      case ValueKind::text:
        // A body text that is not UTF-8 is kept, as bytes.
        run(valid_utf8(as_text(item.payload)) ? ValueKind::text : ValueKind::binary, item.payload);
        break;
      case ValueKind::binary:
        run(ValueKind::binary, item.payload);
        break;
      case ValueKind::array:
        tree.open_array(std::uint32_t(item.size));
        break;
      case ValueKind::map:
        tree.open_map(std::uint32_t(item.size));
        break;
      case ValueKind::extension:
        if (base) {
          tree.add_extension_at(item.payload.size(), std::size_t(item.payload.data() - 1 - base));
        } else {
          tree.add_extension(item.extension_type, item.payload);
        }
        break;
    }
  } while (!tree.complete());
  return tree.finish();
}

// Whether a body takes the frame's storage over instead of a copy: when its stored bytes are
// most of the storage (a body that keeps little of a large buffer would hold all of it), and
// enough of them that the copy costs more than the buffer the reader then needs in its place.
bool takes_storage(detail::TreeSize size, const RawBytes& storage) {
  return size.bytes >= body_taken_from && size.bytes * 2 >= storage.capacity();
}

// Which field a map key names: 0..5, -1 for an unknown key. A key type that cannot name a field
// is a fault; integer keys count only in an unsigned form, whatever their value.
bool field_of_key(Reader& r, int& field) {
  if (!r.need(1)) return false;
  auto m = r.peek();
  bool unsigned_form = m <= 0x7F || (m >= 0xCC && m <= 0xCF);
  bool text_or_binary = (m >= 0xA0 && m <= 0xBF) || (m >= 0xD9 && m <= 0xDB) || (m >= 0xC4 && m <= 0xC6);
  if (!unsigned_form && !text_or_binary) return r.refuse("invalid map key type");
  Item key;
  if (!r.header(key) || !r.payload(key)) return false;
  field = -1;
  if (unsigned_form) {
    if (key.number < field_letters.size()) field = int(key.number);
    return true;
  }
  if (key.payload.size() == 1) {
    for (int i = 0; i < int(field_letters.size()); ++i) {
      if (key.payload[0] == field_letters[i]) field = i;
    }
  }
  return true;
}

bool set_field(Reader& r, Envelope& e, int index, const Item& item) {
  auto bad_type = [&] { return r.refuse("invalid type for field " + field_name(index)); };
  if (index <= 1) {
    // A text field may come as bytes, and either must be UTF-8.
    if (item.kind != ValueKind::text && item.kind != ValueKind::binary) return bad_type();
    auto text = as_text(item.payload);
    if (!valid_utf8(text)) return r.refuse("invalid UTF-8 in field " + field_name(index));
    (index == 0 ? e.t : e.s).assign(text);
    return true;
  }
  if (item.kind == ValueKind::negative_int) return r.refuse("field " + field_name(index) + " out of range");
  if (item.kind != ValueKind::unsigned_int) return bad_type();
  if (index == 2) {
    if (item.number > 0xFFFFFFFFu) return r.refuse("field " + field_name(index) + " out of range");
    e.c = std::uint32_t(item.number);
  } else {
    (index == 3 ? e.n : e.q) = item.number;
  }
  return true;
}

// Puts a value that `measure` read from `start` on into its field.
bool take_field(Reader& r, Envelope& e, int index, std::size_t start, detail::TreeSize size) {
  if (index == 5) {
    e.b = build(r.since(start), size, r.storage && takes_storage(size, *r.storage) ? r.storage : nullptr);
    return true;
  }
  Reader value(r.since(start));
  Item item;
  value.header(item);
  value.payload(item);
  return set_field(r, e, index, item);
}

bool positional(Reader& r, std::size_t count, Envelope& e) {
  if (count == 0) return r.refuse("invalid length 0, expected struct Envelope with 6 elements");
  if (count > field_letters.size()) return r.refuse("array had incorrect length, expected 6");
  for (std::size_t i = 0; i < count; ++i) {
    auto start = r.position();
    detail::TreeSize size;
    if (!measure(r, r.depth_left(), size) || !take_field(r, e, int(i), start, size)) return false;
  }
  return true;
}

bool named(Reader& r, std::size_t count, Envelope& e) {
  std::array<bool, 6> seen{};
  for (std::size_t i = 0; i < count; ++i) {
    int index = -1;
    if (!field_of_key(r, index)) return false;
    // The value is read whole, an unknown key's too, before its field is looked at.
    auto start = r.position();
    detail::TreeSize size;
    if (!measure(r, r.depth_left(), size)) return false;
    if (index < 0) continue;
    if (seen[index]) return r.refuse("duplicate field " + field_name(index));
    seen[index] = true;
    if (!take_field(r, e, index, start, size)) return false;
  }
  return seen[0] || r.refuse("missing field `t`");
}

bool envelope(Reader& r, Envelope& e) {
  if (!r.need(1)) return false;
  auto m = r.byte();
  std::uint64_t count = 0;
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

Result<Envelope> decode_envelope_in(ByteView frame, RawBytes* storage) {
  Reader r(frame);
  r.storage = storage;
  Envelope e;
  // A tree is sized before it is built, to at most 8 bytes per byte of the frame; a frame near
  // the size limit may still ask for more memory than there is, which is the peer's fault.
  try {
    if (!envelope(r, e)) return fail("bad frame: " + r.fault());
  } catch (const std::bad_alloc&) {
    return fail("bad frame: too large to decode");
  }
  if (!r.at_end()) return fail("bad frame: trailing bytes");
  return e;
}

}  // namespace

Result<Envelope> decode_envelope(ByteView frame) { return decode_envelope_in(frame, nullptr); }

Result<Envelope> decode_envelope(RawBytes& storage, std::size_t at, std::size_t size) {
  return decode_envelope_in(ByteView(storage.data(), storage.size()).subspan(at, size), &storage);
}

Result<DecodedValue> decode_value(ByteView bytes, int depth_limit) {
  Reader r(bytes);
  detail::TreeSize size;
  try {
    if (!measure(r, std::clamp(depth_limit, 1, state_depth_limit), size)) return fail(r.fault());
    return DecodedValue{build(r.since(0), size), r.position()};
  } catch (const std::bad_alloc&) {
    return fail("too large to decode");
  }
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
