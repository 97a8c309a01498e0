/*
 * Builds value trees, reads them back, compares them and writes them out as MessagePack. Building
 * takes two passes: tree_size adds up the nodes and block bytes the values need, then a
 * TreeBuilder allocates both blocks at that size, is filled in preorder, and hands them to a Value
 * in finish. The two passes must agree to the byte, since storing relies on the room set aside at
 * the start. The ValueRef accessors undo what the add functions packed into a node, and comparing
 * and writing take one item at a time through those accessors.
 */
#include "live/msg/value.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "live/msg/value_tree.hpp"

namespace kl::live {

using detail::make_node;
using detail::Node;
using detail::PreorderWalk;
using detail::TreeBuilder;
using detail::TreeSize;

namespace {

// A nil Value holds no nodes and reads as this one.
constexpr Node nil_node{0, 0};

// Copied rather than read through a pointer, because a word follows texts of any length in the
// block and so may lie at any alignment. The byte order is the host's, matching store_word and
// add_word_at.
std::uint64_t read_word(const std::uint8_t* at) {
  std::uint64_t bits;
  std::memcpy(&bits, at, sizeof bits);
  return bits;
}

// The size shares a 32-bit head with the 4-bit kind, so a larger one would spill into the kind.
std::uint32_t checked_size(std::size_t n) {
  if (n > value_size_limit) throw std::length_error("live value too large");
  return std::uint32_t(n);
}

// Numbers beyond 32 bits and 64-bit floats keep their 8 bytes in the byte block.
bool fits_in_node(std::int64_t n) { return n >= INT32_MIN; }
// 4294967295 stays in the node and 4294967296 takes 8 block bytes. Sizing and filling both ask
// this function, which keeps their counts equal. The signed form above tests only the lower end
// because it is asked about negative numbers.
bool fits_in_node(std::uint64_t n) { return n <= 0xFFFFFFFFu; }

// Writes the low `width` bytes, highest first: 0x1234 at width 2 gives 0x12, then 0x34. Higher
// bits are dropped, which put_negative relies on for its sign-extended bits.
void put_be(Bytes& out, std::uint64_t n, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(std::uint8_t(n >> shift));
}

// Below 0x80 the byte is the number itself; from there a form byte comes first, so 200 becomes CC
// C8.
void put_unsigned(Bytes& out, std::uint64_t n) {
  if (n < 0x80) {
    out.push_back(std::uint8_t(n));
  } else if (n <= 0xFF) {
    out.push_back(0xCC);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(0xCD);
    put_be(out, n, 2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(0xCE);
    put_be(out, n, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, n, 8);
  }
}

// Expects a number below zero: anything from -32 up takes the first branch and is cut to one byte.
// Truncating two's complement keeps the value in each range, so -1 becomes FF, -32 becomes E0 and
// -33 becomes D0 DF.
void put_negative(Bytes& out, std::int64_t n) {
  auto bits = std::uint64_t(n);
  if (n >= -32) {
    out.push_back(std::uint8_t(bits));
  } else if (n >= INT8_MIN) {
    out.push_back(0xD0);
    put_be(out, bits, 1);
  } else if (n >= INT16_MIN) {
    out.push_back(0xD1);
    put_be(out, bits, 2);
  } else if (n >= INT32_MIN) {
    out.push_back(0xD2);
    put_be(out, bits, 4);
  } else {
    out.push_back(0xD3);
    put_be(out, bits, 8);
  }
}

// Headers whose length picks among a fixed form (when there is one) and 8-, 16-, 32-bit forms.
void put_sized(Bytes& out, std::size_t n, int fixed_base, std::size_t fixed_max, int form8, int form16, int form32) {
  // A negative base or form8 means that form does not exist. A 31-byte text gets the single byte
  // BF and a 32-byte one D9 20, while an array of 16 items, having no 8-bit form, goes straight to
  // DC 00 10.
  if (fixed_base >= 0 && n <= fixed_max) {
    out.push_back(std::uint8_t(fixed_base + n));
  } else if (form8 >= 0 && n <= 0xFF) {
    out.push_back(std::uint8_t(form8));
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(std::uint8_t(form16));
    put_be(out, n, 2);
  } else {
    out.push_back(std::uint8_t(form32));
    put_be(out, n, 4);
  }
}

void put_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_extension(Bytes& out, ExtensionRef e) {
  auto n = e.data.size();
  // Payloads of exactly these five lengths have a form byte that implies the length. Any other,
  // the empty one included, carries its length: 3 bytes start C7 03, none C7 00.
  switch (n) {
    case 1:
      out.push_back(0xD4);
      break;
    case 2:
      out.push_back(0xD5);
      break;
    case 4:
      out.push_back(0xD6);
      break;
    case 8:
      out.push_back(0xD7);
      break;
    case 16:
      out.push_back(0xD8);
      break;
    default:
      put_sized(out, n, -1, 0, 0xC7, 0xC8, 0xC9);
      break;
  }
  // The type byte stands between the header and the payload in both kinds of form, and is not
  // counted in the length.
  out.push_back(std::uint8_t(e.type));
  put_bytes(out, e.data);
}

// One value alone; a container's header only, its children come after it in preorder.
void write_item(Bytes& out, ValueRef v) {
  // Each accessor below matches the kind just switched on, so the optional it returns holds a
  // value.
  switch (v.kind()) {
    case ValueKind::nil:
      out.push_back(0xC0);
      break;
    case ValueKind::boolean:
      out.push_back(*v.as_bool() ? 0xC3 : 0xC2);
      break;
    case ValueKind::unsigned_int:
      put_unsigned(out, *v.as_unsigned());
      break;
    case ValueKind::negative_int:
      put_negative(out, *v.as_negative());
      break;
    case ValueKind::float32:
      out.push_back(0xCA);
      put_be(out, std::bit_cast<std::uint32_t>(*v.as_float32()), 4);
      break;
    case ValueKind::float64:
      out.push_back(0xCB);
      put_be(out, std::bit_cast<std::uint64_t>(*v.as_float64()), 8);
      break;
    case ValueKind::text:
      write_text(out, *v.as_text());
      break;
    case ValueKind::binary:
      write_binary(out, *v.as_binary());
      break;
    case ValueKind::array:
      write_array_head(out, v.as_array().size());
      break;
    case ValueKind::map:
      write_map_head(out, v.as_map().size());
      break;
    case ValueKind::extension:
      put_extension(out, *v.as_extension());
      break;
  }
}

bool same_bytes(ByteView a, ByteView b) {
  // memcmp must not be given a null pointer even for zero bytes, and an empty view may have one.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The two values alike, leaving a container's children to the walk.
bool same_item(ValueRef a, ValueRef b) {
  // Kinds are compared before values, so the integer 1 and the float 1.0 differ, as do a 32-bit
  // and a 64-bit float of the same number.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::nil:
      return true;
    case ValueKind::boolean:
      return a.as_bool() == b.as_bool();
    case ValueKind::unsigned_int:
      return a.as_unsigned() == b.as_unsigned();
    case ValueKind::negative_int:
      return a.as_negative() == b.as_negative();
    case ValueKind::float32:
      // Comparing bits also tells 0.0 from -0.0, which the float operator would call equal.
      return std::bit_cast<std::uint32_t>(*a.as_float32()) == std::bit_cast<std::uint32_t>(*b.as_float32());
    case ValueKind::float64:
      return std::bit_cast<std::uint64_t>(*a.as_float64()) == std::bit_cast<std::uint64_t>(*b.as_float64());
    case ValueKind::text:
      return a.as_text() == b.as_text();
    case ValueKind::binary:
      return same_bytes(*a.as_binary(), *b.as_binary());
    case ValueKind::array:
      return a.as_array().size() == b.as_array().size();
    case ValueKind::map:
      return a.as_map().size() == b.as_map().size();
    case ValueKind::extension: {
      auto x = *a.as_extension(), y = *b.as_extension();
      return x.type == y.type && same_bytes(x.data, y.data);
    }
  }
  return false;
}

// A tree of one value that has no children.
template <class Add>
Value single(std::uint64_t bytes, Add add) {
  // `bytes` must be exactly what `add` stores in the block: 0 for a value kept in its node, 8 for
  // a wide number, the length for a text.
  TreeBuilder b(1, bytes);
  add(b);
  return b.finish();
}

// A value of another tree, whole.
void add_tree(TreeBuilder& b, ValueRef value) {
  // A container's item only opens it; the items the walk gives next become its children.
  PreorderWalk walk(value);
  while (auto item = walk.next()) b.add_copy(*item);
}

void count_tree(TreeSize& size, ValueRef value) {
  auto s = detail::tree_size(value);
  size.nodes += s.nodes;
  size.bytes += s.bytes;
}

}  // namespace

namespace detail {

TreeBuilder::TreeBuilder(std::uint64_t nodes, std::uint64_t bytes) {
  // Node indexes and block offsets are kept in the 32-bit `at`, so neither block may outgrow it.
  if (nodes > value_tree_limit || bytes > value_tree_limit) throw std::length_error("live value too large");
  nodes_.resize(nodes);
  bytes_.resize(bytes);
}

// Takes over a block that already holds the values' bytes. The add functions ending in _at then
// only point nodes into it, instead of appending through store.
TreeBuilder::TreeBuilder(std::uint64_t nodes, RawBytes block) {
  if (nodes > value_tree_limit || block.size() > value_tree_limit) throw std::length_error("live value too large");
  nodes_.resize(nodes);
  bytes_ = std::move(block);
}

// The run must already lie in the block at `at`. The block is held to 32-bit sizes by the
// constructor, so the cast loses nothing for an offset inside it.
void TreeBuilder::add_run_at(ValueKind kind, std::size_t size, std::size_t at) {
  place(kind, checked_size(size), std::uint32_t(at));
}

// `at` is the place of the type byte, with the data right behind it, while `size` counts the data
// alone; as_extension reads one byte more than the size.
void TreeBuilder::add_extension_at(std::size_t size, std::size_t at) {
  place(ValueKind::extension, checked_size(size), std::uint32_t(at));
}

// Overwrites the 8 block bytes at `at` with the number in host order, so they must belong to this
// value and be already read. Size 1 tells the integer accessors that `at` is an offset and not the
// number.
void TreeBuilder::add_word_at(ValueKind kind, std::uint64_t bits, std::size_t at) {
  std::memcpy(bytes_.data() + at, &bits, sizeof bits);
  place(kind, 1, std::uint32_t(at));
}

// Appends to the block and returns where the bytes begin. The total over all calls must stay
// within the byte count given to the constructor.
std::uint32_t TreeBuilder::store(ByteView bytes) {
  auto at = std::uint32_t(stored_);
  // An empty view may have a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(bytes_.data() + stored_, bytes.data(), bytes.size());
  stored_ += bytes.size();
  return at;
}

std::uint32_t TreeBuilder::store_word(std::uint64_t bits) {
  std::uint8_t word[8];
  std::memcpy(word, &bits, sizeof word);
  return store(word);
}

void TreeBuilder::add_run(ValueKind kind, ByteView bytes) { place(kind, checked_size(bytes.size()), store(bytes)); }

void TreeBuilder::add_unsigned(std::uint64_t n) {
  // The size doubles as a flag: 0 when `at` is the number, 1 when it is the offset of a stored
  // word.
  if (fits_in_node(n)) {
    place(ValueKind::unsigned_int, 0, std::uint32_t(n));
  } else {
    place(ValueKind::unsigned_int, 1, store_word(n));
  }
}

void TreeBuilder::add_negative(std::int64_t n) {
  if (fits_in_node(n)) {
    // The low 32 bits are enough, since as_negative extends the sign again: -5 is kept as FFFFFFFB
    // and reads back as -5.
    place(ValueKind::negative_int, 0, std::uint32_t(n));
  } else {
    place(ValueKind::negative_int, 1, store_word(std::uint64_t(n)));
  }
}

void TreeBuilder::add_float32(float f) { place(ValueKind::float32, 0, std::bit_cast<std::uint32_t>(f)); }

// The size of 0 does not mark a number held in the node here: a 64-bit float is in the block
// whatever its size field says, and as_float64 reads it from there.
void TreeBuilder::add_float64(double d) { place(ValueKind::float64, 0, store_word(std::bit_cast<std::uint64_t>(d))); }

void TreeBuilder::add_extension(std::int8_t type, ByteView data) {
  // The type byte and the data are stored back to back, and the node points at the type byte.
  // Nothing may be stored between the two calls.
  auto at = store(ByteView(reinterpret_cast<const std::uint8_t*>(&type), 1));
  store(data);
  place(ValueKind::extension, checked_size(data.size()), at);
}

// Adds the value anew instead of copying its node, because the node's `at` may be an index or
// offset that holds only in the source tree. A container is just opened with its size; the caller
// must add its children next.
void TreeBuilder::add_copy(ValueRef v) {
  switch (v.kind()) {
    case ValueKind::nil:
      return add_nil();
    case ValueKind::boolean:
      return add_bool(*v.as_bool());
    case ValueKind::unsigned_int:
      return add_unsigned(*v.as_unsigned());
    case ValueKind::negative_int:
      return add_negative(*v.as_negative());
    case ValueKind::float32:
      return add_float32(*v.as_float32());
    case ValueKind::float64:
      return add_float64(*v.as_float64());
    case ValueKind::text:
      return add_text(as_bytes(*v.as_text()));
    case ValueKind::binary:
      return add_binary(*v.as_binary());
    case ValueKind::array:
      return open_array(v.size());
    case ValueKind::map:
      return open_map(v.size());
    case ValueKind::extension: {
      auto e = *v.as_extension();
      return add_extension(e.type, e.data);
    }
  }
}

// Needs at least one node, and each one written, because allocating leaves them unset. The blocks
// are moved out, so a builder finishes once.
Value TreeBuilder::finish() {
  Value v;
  // A lone nil needs no node at all.
  if (ValueKind(nodes_[0].head >> 28) == ValueKind::nil) return v;
  v.nodes_ = std::move(nodes_);
  v.bytes_ = std::move(bytes_);
  return v;
}

// Each case must charge what add_copy will store. An array of the text "abc" and the number
// 4294967296 takes 3 nodes and 3 + 8 = 11 bytes; small numbers, booleans and 32-bit floats charge
// none.
TreeSize tree_size(ValueRef value) {
  TreeSize size;
  PreorderWalk walk(value);
  while (auto v = walk.next()) {
    ++size.nodes;
    switch (v->kind()) {
      case ValueKind::unsigned_int:
        size.bytes += fits_in_node(*v->as_unsigned()) ? 0 : 8;
        break;
      case ValueKind::negative_int:
        size.bytes += fits_in_node(*v->as_negative()) ? 0 : 8;
        break;
      case ValueKind::float64:
        size.bytes += 8;
        break;
      case ValueKind::text:
        size.bytes += v->as_text()->size();
        break;
      case ValueKind::binary:
        size.bytes += v->as_binary()->size();
        break;
      case ValueKind::extension:
        size.bytes += 1 + v->as_extension()->data.size();
        break;
      default:
        break;
    }
  }
  return size;
}

}  // namespace detail

std::optional<bool> ValueRef::as_bool() const {
  if (kind() != ValueKind::boolean) return std::nullopt;
  return node().at != 0;
}

std::optional<std::uint64_t> ValueRef::as_unsigned() const {
  if (kind() != ValueKind::unsigned_int) return std::nullopt;
  return size() == 0 ? node().at : read_word(bytes_ + node().at);
}

std::optional<std::int64_t> ValueRef::as_negative() const {
  if (kind() != ValueKind::negative_int) return std::nullopt;
  // The step through int32 restores the sign; widening the unsigned `at` directly would turn -5
  // into 4294967291.
  return size() == 0 ? std::int64_t(std::int32_t(node().at)) : std::int64_t(read_word(bytes_ + node().at));
}

std::optional<float> ValueRef::as_float32() const {
  if (kind() != ValueKind::float32) return std::nullopt;
  return std::bit_cast<float>(node().at);
}

std::optional<double> ValueRef::as_float64() const {
  if (kind() != ValueKind::float64) return std::nullopt;
  return std::bit_cast<double>(read_word(bytes_ + node().at));
}

std::optional<std::string_view> ValueRef::as_text() const {
  if (kind() != ValueKind::text) return std::nullopt;
  auto b = stored(size());
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<ByteView> ValueRef::as_binary() const {
  if (kind() != ValueKind::binary) return std::nullopt;
  return stored(size());
}

std::optional<ExtensionRef> ValueRef::as_extension() const {
  if (kind() != ValueKind::extension) return std::nullopt;
  // The node's size leaves out the type byte, so one more byte is read and then split off.
  auto b = stored(1 + std::size_t(size()));
  return ExtensionRef{std::int8_t(b[0]), b.subspan(1)};
}

ArrayRef ValueRef::as_array() const {
  if (kind() != ValueKind::array) return {};
  return ArrayRef(nodes_, bytes_, node().at, size());
}

MapRef ValueRef::as_map() const {
  if (kind() != ValueKind::map) return {};
  // The size counts pairs, not nodes: pair i has its key at node first + 2i and its value right
  // after it.
  return MapRef(nodes_, bytes_, node().at, size());
}

bool operator==(ValueRef a, ValueRef b) {
  // Two trees are alike when their values are alike in preorder: each container's size says
  // where its children end.
  PreorderWalk wa(a), wb(b);
  for (;;) {
    auto x = wa.next(), y = wb.next();
    // The trees are equal only if both walks end together. Until then same_item has matched every
    // container's size, so the walks stay in step.
    if (!x || !y) return !x && !y;
    if (!same_item(*x, *y)) return false;
  }
}

Value::Value(bool b) : Value(single(0, [&](TreeBuilder& t) { t.add_bool(b); })) {}
Value::Value(float f) : Value(single(0, [&](TreeBuilder& t) { t.add_float32(f); })) {}
Value::Value(double d) : Value(single(8, [&](TreeBuilder& t) { t.add_float64(d); })) {}
Value::Value(std::string_view s) : Value(single(s.size(), [&](TreeBuilder& t) { t.add_text(as_bytes(s)); })) {}
Value::Value(const Bytes& b) : Value(single(b.size(), [&](TreeBuilder& t) { t.add_binary(b); })) {}
// One byte more than the data, for the type that add_extension stores in front of it.
Value::Value(const Extension& e)
    : Value(single(1 + e.data.size(), [&](TreeBuilder& t) { t.add_extension(e.type, e.data); })) {}

Value::Value(const ValueArray& items) {
  // Starts at one node for the array itself, which needs no block bytes.
  TreeSize size{1, 0};
  for (const auto& item : items) count_tree(size, item);
  TreeBuilder b(size.nodes, size.bytes);
  b.open_array(checked_size(items.size()));
  for (const auto& item : items) add_tree(b, item);
  *this = b.finish();
}

Value::Value(const ValueMap& entries) {
  TreeSize size{1, 0};
  for (const auto& [key, value] : entries) {
    count_tree(size, key);
    count_tree(size, value);
  }
  TreeBuilder b(size.nodes, size.bytes);
  b.open_map(checked_size(entries.size()));
  // Each key goes in directly before its value, the order in which MapRef pairs up neighbouring
  // nodes. Repeated keys are all kept.
  for (const auto& [key, value] : entries) {
    add_tree(b, key);
    add_tree(b, value);
  }
  *this = b.finish();
}

// Sized by what the values need and not by the source's block, so copying out of a tree that took
// over a whole frame leaves the frame's other bytes behind.
Value::Value(ValueRef value) {
  auto size = detail::tree_size(value);
  TreeBuilder b(size.nodes, size.bytes);
  add_tree(b, value);
  *this = b.finish();
}

Value Value::unsigned_int(std::uint64_t n) {
  return single(fits_in_node(n) ? 0 : 8, [&](TreeBuilder& t) { t.add_unsigned(n); });
}

Value Value::signed_int(std::int64_t n) {
  // Zero and above become unsigned, so that 5 made here equals 5 made by unsigned_int; comparison
  // would otherwise tell them apart by kind.
  if (n >= 0) return unsigned_int(std::uint64_t(n));
  return single(fits_in_node(n) ? 0 : 8, [&](TreeBuilder& t) { t.add_negative(n); });
}

ValueRef Value::ref() const {
  // The shared nil node lets the reference be read like any other. Its byte pointer may be null
  // because a nil never looks into the block.
  if (nodes_.empty()) return ValueRef(&nil_node, nullptr, 0);
  return ValueRef(nodes_.data(), bytes_.data(), 0);
}

void write_value(Bytes& out, ValueRef value) {
  PreorderWalk walk(value);
  while (auto v = walk.next()) write_item(out, *v);
}

void write_text(Bytes& out, std::string_view text) {
  put_sized(out, text.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
  put_bytes(out, as_bytes(text));
}

void write_unsigned(Bytes& out, std::uint64_t n) { put_unsigned(out, n); }

void write_binary(Bytes& out, ByteView bytes) {
  // A binary has no fixed form, so even an empty one takes two bytes, C4 00.
  put_sized(out, bytes.size(), -1, 0, 0xC4, 0xC5, 0xC6);
  put_bytes(out, bytes);
}

// The fixed form keeps the count in the low 4 bits of its byte, hence at most 15: three items give
// 93. The caller must then write exactly that many items.
void write_array_head(Bytes& out, std::size_t items) { put_sized(out, items, 0x90, 15, -1, 0xDC, 0xDD); }

// Counts pairs, so the caller owes twice as many values, each key followed by its value.
void write_map_head(Bytes& out, std::size_t pairs) { put_sized(out, pairs, 0x80, 15, -1, 0xDE, 0xDF); }

Bytes encode_value(ValueRef value) {
  Bytes out;
  write_value(out, value);
  return out;
}

Value body_from_pairs(const std::vector<std::pair<std::string, Value>>& pairs) {
  TreeSize size{1, 0};
  for (const auto& [name, value] : pairs) {
    // The node for the name's text; the pair's value brings its own through count_tree.
    size.nodes += 1;
    size.bytes += name.size();
    count_tree(size, value);
  }
  TreeBuilder b(size.nodes, size.bytes);
  b.open_map(checked_size(pairs.size()));
  for (const auto& [name, value] : pairs) {
    b.add_text(as_bytes(name));
    add_tree(b, value);
  }
  return b.finish();
}

std::optional<ValueRef> msg_get(ValueRef body, std::string_view name) {
  for (auto entry : body.as_map()) {
    // A key that is not a text gives an empty optional, which equals no name, so such pairs are
    // passed over. The result points into the body's tree and lives no longer than it.
    if (entry.key.as_text() == name) return entry.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> msg_get_str(ValueRef body, std::string_view name) {
  auto value = msg_get(body, name);
  // A missing member and one of another kind look the same to the caller.
  return value ? value->as_text() : std::nullopt;
}

// Only a non-negative integer is found; a negative one or a float such as 3.0 gives nothing.
std::optional<std::uint64_t> msg_get_u64(ValueRef body, std::string_view name) {
  auto value = msg_get(body, name);
  return value ? value->as_unsigned() : std::nullopt;
}

ArrayRef msg_get_array(ValueRef body, std::string_view name) {
  auto value = msg_get(body, name);
  return value ? value->as_array() : ArrayRef();
}

}  // namespace kl::live
