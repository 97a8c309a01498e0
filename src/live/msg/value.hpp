#pragma once
// The live protocol's value tree: one MessagePack value, owned, kept in the form it came in so
// that a body can be read by key and forwarded unchanged.
//
// A tree is stored flat in two blocks: one 8-byte node per value, the children of an array or a
// map side by side, and one block for the bytes of its texts, binaries, extensions and wide
// numbers. So a decoded frame costs at most 8 bytes per byte of the frame whatever its shape (a
// one-byte nil is one node), in two allocations however many values it holds. No walk
// over a tree (reading, writing, comparing, copying, freeing) recurses: the stack a thread needs
// does not grow with the depth a peer nests its values to.
//
// `Value` owns a tree and is what code builds; `ValueRef` reads one value inside a tree and is
// valid while the tree's `Value` lives (moving the `Value` keeps it valid).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "live/byte_view.hpp"
#include "live/raw_bytes.hpp"

namespace kl::live {

// An integer is an unsigned number, or a negative one only when it is below zero, so that one
// number has one form whatever width it travelled in.
enum class ValueKind : std::uint8_t {
  nil,
  boolean,
  unsigned_int,
  negative_int,
  float32,
  float64,
  text,
  binary,
  array,
  map,
  extension,
};

class Value;
class ValueRef;
struct EntryRef;
struct ValueEntry;
template <class Child>
class ChildRange;
using ArrayRef = ChildRange<ValueRef>;
using MapRef = ChildRange<EntryRef>;

// What code builds a tree from.
struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Extension {
  std::int8_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};
using ValueArray = std::vector<Value>;
// A map keeps its pairs in order; keys may be any value and may repeat.
using ValueMap = std::vector<ValueEntry>;

struct ExtensionRef {
  std::int8_t type = 0;
  ByteView data;
};

namespace detail {
// One value: its kind in the top 4 bits of `head` and a size in the low 28 (a text's, binary's
// or extension's length, an array's items, a map's pairs; for numbers 1 when they live in the
// byte block); `at` holds the value itself (numbers that fit 32 bits, 32-bit floats, booleans)
// or where it is (the first child's node, or an offset in the byte block).
struct Node {
  // Left unset when a tree's block is allocated: the builder writes every node once.
  Node() {}
  constexpr Node(std::uint32_t head_, std::uint32_t at_) : head(head_), at(at_) {}
  std::uint32_t head;
  std::uint32_t at;
};
class TreeBuilder;
class PreorderWalk;
}  // namespace detail

// The largest length or count one value can have, and the most nodes or bytes one tree can
// hold; building a larger one by code throws std::length_error. A frame is at most 256 MiB, so
// no frame reaches them.
inline constexpr std::uint32_t value_size_limit = (1u << 28) - 1;
inline constexpr std::uint64_t value_tree_limit = 0xFFFFFFFFu;

class ValueRef {
 public:
  ValueKind kind() const { return ValueKind(node().head >> 28); }
  bool is_nil() const { return kind() == ValueKind::nil; }

  // Each gives the value when it is of that kind, else nothing.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::optional<std::int64_t> as_negative() const;
  std::optional<float> as_float32() const;
  std::optional<double> as_float64() const;
  std::optional<std::string_view> as_text() const;
  std::optional<ByteView> as_binary() const;
  std::optional<ExtensionRef> as_extension() const;
  // The items of an array, the pairs of a map; none when the value is of another kind (so that
  // `for (auto item : value.as_array())` is safe on any value).
  ArrayRef as_array() const;
  MapRef as_map() const;

  // The same value: same kinds, floats by their bits (a NaN equals itself), maps pair by pair
  // in order.
  friend bool operator==(ValueRef a, ValueRef b);

 private:
  friend class Value;
  template <class Child>
  friend class ChildRange;
  friend class detail::TreeBuilder;
  friend class detail::PreorderWalk;
  ValueRef(const detail::Node* nodes, const std::uint8_t* bytes, std::uint32_t index)
      : nodes_(nodes), bytes_(bytes), index_(index) {}
  const detail::Node& node() const { return nodes_[index_]; }
  std::uint32_t size() const { return node().head & value_size_limit; }
  ByteView stored(std::size_t n) const { return {bytes_ + node().at, n}; }

  const detail::Node* nodes_;
  const std::uint8_t* bytes_;
  std::uint32_t index_;
};

struct EntryRef {
  ValueRef key;
  ValueRef value;
};

// The children of a container, in order: an array's items (`ArrayRef`) or a map's pairs
// (`MapRef`, keys may repeat). The default has none.
template <class Child>
class ChildRange {
  static constexpr std::uint32_t step = std::is_same_v<Child, EntryRef> ? 2 : 1;

 public:
  ChildRange() = default;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Child operator[](std::size_t i) const { return child(nodes_, bytes_, std::uint32_t(first_ + step * i)); }

  class Iterator {
   public:
    Child operator*() const { return child(nodes_, bytes_, node_); }
    Iterator& operator++() {
      node_ += step;
      return *this;
    }
    bool operator==(const Iterator& o) const { return node_ == o.node_; }

   private:
    friend class ChildRange;
    Iterator(const detail::Node* nodes, const std::uint8_t* bytes, std::uint32_t node)
        : nodes_(nodes), bytes_(bytes), node_(node) {}
    const detail::Node* nodes_;
    const std::uint8_t* bytes_;
    std::uint32_t node_;
  };
  Iterator begin() const { return {nodes_, bytes_, first_}; }
  Iterator end() const { return {nodes_, bytes_, first_ + step * count_}; }

 private:
  friend class ValueRef;
  ChildRange(const detail::Node* nodes, const std::uint8_t* bytes, std::uint32_t first, std::uint32_t count)
      : nodes_(nodes), bytes_(bytes), first_(first), count_(count) {}
  static Child child(const detail::Node* nodes, const std::uint8_t* bytes, std::uint32_t node) {
    if constexpr (step == 1) {
      return ValueRef(nodes, bytes, node);
    } else {
      return EntryRef{ValueRef(nodes, bytes, node), ValueRef(nodes, bytes, node + 1)};
    }
  }
  const detail::Node* nodes_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

class Value {
 public:
  Value() = default;  // nil
  Value(Nil) {}
  Value(bool b);
  Value(float f);
  Value(double d);
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const Bytes& b);
  // Containers copy their items into one tree.
  Value(const ValueArray& items);
  Value(const ValueMap& entries);
  Value(const Extension& e);
  // A tree of its own holding a copy of the value referred to.
  explicit Value(ValueRef value);

  static Value unsigned_int(std::uint64_t n);
  static Value signed_int(std::int64_t n);

  ValueRef ref() const;
  operator ValueRef() const { return ref(); }
  ValueKind kind() const { return ref().kind(); }
  bool is_nil() const { return nodes_.empty() || kind() == ValueKind::nil; }
  // The memory the tree holds, for the bounds on what peers may leave queued: a byte block taken
  // over from a frame counts whole, the bytes around the tree's own too.
  std::size_t footprint() const { return nodes_.size() * sizeof(detail::Node) + bytes_.capacity(); }

  friend bool operator==(const Value& a, const Value& b) { return a.ref() == b.ref(); }

 private:
  friend class detail::TreeBuilder;
  std::vector<detail::Node> nodes_;  // empty for nil; else the root is the first
  RawBytes bytes_;
};

struct ValueEntry {
  Value key;
  Value value;
  bool operator==(const ValueEntry&) const = default;
};

// A map whose keys are the names as texts, in the given order: every session body is built so.
Value body_from_pairs(const std::vector<std::pair<std::string, Value>>& pairs);

// Readers of a message body. Each reads only a map body and takes the first pair whose key is a
// text equal to the name; any other body, key type or value type finds nothing.
std::optional<ValueRef> msg_get(ValueRef body, std::string_view name);
std::optional<std::string_view> msg_get_str(ValueRef body, std::string_view name);
// The member's text, or "" when it is missing or not a text.
inline std::string text_of(ValueRef body, std::string_view name) {
  return std::string(msg_get_str(body, name).value_or(""));
}
std::optional<std::uint64_t> msg_get_u64(ValueRef body, std::string_view name);
// The items of an array entry; no items when absent or not an array.
ArrayRef msg_get_array(ValueRef body, std::string_view name);

// Appends the value in its smallest MessagePack form (map pairs in their order).
void write_value(Bytes& out, ValueRef value);
void write_text(Bytes& out, std::string_view text);
void write_unsigned(Bytes& out, std::uint64_t n);
void write_binary(Bytes& out, ByteView bytes);
// The head of an array or a map, for a writer that writes the items itself.
void write_array_head(Bytes& out, std::size_t items);
void write_map_head(Bytes& out, std::size_t pairs);
Bytes encode_value(ValueRef value);

}  // namespace kl::live
