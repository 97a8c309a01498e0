#pragma once
// Inside the value tree: laying one out from values given in preorder, and walking one in
// preorder. MessagePack writes a tree in preorder, so decoding, writing, copying and comparing
// are each one loop over these, with an explicit stack of open containers instead of recursion.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "live/msg/value.hpp"

namespace kl::live::detail {

// Open containers, innermost on top: the next child's node and the node after the last child.
// The first levels live in the object itself, on the caller's stack, so a walk over a decoded
// tree (never deeper than a frame's nesting allowance) allocates nothing; a tree built by code
// may nest deeper and spills to the heap.
class LevelStack {
 public:
  struct Level {
    std::uint32_t next;
    std::uint32_t end;
  };
  static constexpr std::size_t in_place = 1024;

  bool empty() const { return size_ == 0; }
  Level& top() { return size_ <= in_place ? in_place_[size_ - 1] : more_.back(); }
  void push(Level level) {
    if (size_ < in_place) {
      in_place_[size_] = level;
    } else {
      more_.push_back(level);
    }
    ++size_;
  }
  void pop() {
    if (size_ > in_place) more_.pop_back();
    --size_;
  }
  // Drops the containers whose children are all done.
  void pop_finished() {
    while (size_ > 0 && top().next == top().end) pop();
  }

 private:
  std::array<Level, in_place> in_place_;
  std::vector<Level> more_;
  std::size_t size_ = 0;
};

inline Node make_node(ValueKind kind, std::uint32_t size, std::uint32_t at) {
  return {std::uint32_t(kind) << 28 | size, at};
}

// Lays out a tree whose node and byte counts are known before the first value comes, so each
// block is allocated once at its final size. Values come in preorder; a container's children
// get adjacent nodes when the container comes.
class TreeBuilder {
 public:
  TreeBuilder(std::uint64_t nodes, std::uint64_t bytes);
  // A tree whose byte block is `block` as it stands, holding the encoded value: its runs stay
  // where they lie in it (`add_run_at`, `add_extension_at`) and its wide numbers are written
  // over their own encoded bytes (`add_word_at`), so nothing is copied. The block's other bytes
  // stay, unread.
  TreeBuilder(std::uint64_t nodes, RawBytes block);

  // The root and everything in it have come.
  bool complete() {
    levels_.pop_finished();
    return placed_root_ && levels_.empty();
  }

  void add_nil() { place(ValueKind::nil, 0, 0); }
  void add_bool(bool b) { place(ValueKind::boolean, 0, b ? 1 : 0); }
  void add_unsigned(std::uint64_t n);
  void add_negative(std::int64_t n);
  void add_float32(float f);
  void add_float64(double d);
  void add_text(ByteView utf8) { add_run(ValueKind::text, utf8); }
  void add_binary(ByteView bytes) { add_run(ValueKind::binary, bytes); }
  void add_extension(std::int8_t type, ByteView data);
  void open_array(std::uint32_t items) { open(ValueKind::array, items, items); }
  void open_map(std::uint32_t pairs) { open(ValueKind::map, pairs, std::uint64_t(pairs) * 2); }
  // One value of another tree as it stands; a container is opened, its children come next.
  void add_copy(ValueRef value);

  // In a block taken over: a text's or binary's bytes at `at`, an extension whose type byte is at
  // `at` and its data right after it, a number that needs a word written over the 8 bytes at `at`.
  void add_run_at(ValueKind kind, std::size_t size, std::size_t at);
  void add_extension_at(std::size_t size, std::size_t at);
  void add_word_at(ValueKind kind, std::uint64_t bits, std::size_t at);
  const RawBytes& block() const { return bytes_; }

  Value finish();

 private:
  void place(ValueKind kind, std::uint32_t size, std::uint32_t at) {
    levels_.pop_finished();
    if (levels_.empty()) {
      placed_root_ = true;
      nodes_[0] = make_node(kind, size, at);
    } else {
      nodes_[levels_.top().next++] = make_node(kind, size, at);
    }
  }
  void open(ValueKind kind, std::uint32_t size, std::uint64_t children) {
    auto first = std::uint32_t(free_node_);
    place(kind, size, first);
    if (children == 0) return;
    levels_.push({first, std::uint32_t(first + children)});
    free_node_ += children;
  }
  void add_run(ValueKind kind, ByteView bytes);
  std::uint32_t store(ByteView bytes);
  std::uint32_t store_word(std::uint64_t bits);

  std::vector<Node> nodes_;
  RawBytes bytes_;
  std::size_t stored_ = 0;       // how much of the byte block is written
  std::uint64_t free_node_ = 1;  // the first node no container has claimed
  bool placed_root_ = false;
  LevelStack levels_;
};

class PreorderWalk {
 public:
  explicit PreorderWalk(ValueRef root) : root_(root) {}
  // The next value, or none after the last.
  std::optional<ValueRef> next() {
    std::optional<ValueRef> v;
    if (!started_) {
      started_ = true;
      v = root_;
    } else {
      levels_.pop_finished();
      if (levels_.empty()) return std::nullopt;
      v = ValueRef(root_.nodes_, root_.bytes_, levels_.top().next++);
    }
    auto kind = v->kind();
    if ((kind == ValueKind::array || kind == ValueKind::map) && v->size() > 0) {
      auto first = v->node().at;
      auto children = std::uint64_t(v->size()) * (kind == ValueKind::map ? 2 : 1);
      levels_.push({first, std::uint32_t(first + children)});
    }
    return v;
  }

 private:
  ValueRef root_;
  bool started_ = false;
  LevelStack levels_;
};

// How many nodes and stored bytes a copy of the value takes.
struct TreeSize {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
};
TreeSize tree_size(ValueRef value);

}  // namespace kl::live::detail
