#pragma once
// The live protocol's value tree: one MessagePack value, owned, kept in the form it came in so
// that a body can be read by key and forwarded unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace kl::live {

struct Value;
struct ValueEntry;
using ValueArray = std::vector<Value>;
// A map keeps its pairs in order; keys may be any value and may repeat.
using ValueMap = std::vector<ValueEntry>;

struct Nil {
  bool operator==(const Nil&) const = default;
};

struct Extension {
  std::int8_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// An integer is held as an unsigned number, or as a signed one only when it is negative, so
// that one number has one form whatever width it travelled in.
struct Value {
  using Variant = std::variant<Nil, bool, std::uint64_t, std::int64_t, float, double, std::string, Bytes, ValueArray,
                               ValueMap, Extension>;
  Variant v;

  // Bodies follow ValueEntry: a map's entries must be complete where a Value is built.
  Value();
  Value(Nil);
  Value(bool b);
  Value(float f);
  Value(double d);
  Value(std::string s);
  Value(const char* s);
  Value(Bytes b);
  Value(ValueArray a);
  Value(ValueMap m);
  Value(Extension e);

  static Value unsigned_int(std::uint64_t n);
  static Value signed_int(std::int64_t n);

  bool is_nil() const { return std::holds_alternative<Nil>(v); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  bool operator==(const Value&) const;

 private:
  explicit Value(Variant x);
};

struct ValueEntry {
  Value key;
  Value value;
  bool operator==(const ValueEntry&) const = default;
};

inline Value::Value() = default;
inline Value::Value(Nil) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(float f) : v(f) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Bytes b) : v(std::move(b)) {}
inline Value::Value(ValueArray a) : v(std::move(a)) {}
inline Value::Value(ValueMap m) : v(std::move(m)) {}
inline Value::Value(Extension e) : v(std::move(e)) {}
inline Value::Value(Variant x) : v(std::move(x)) {}

inline Value Value::unsigned_int(std::uint64_t n) { return Value(Variant(std::in_place_type<std::uint64_t>, n)); }
inline Value Value::signed_int(std::int64_t n) {
  if (n >= 0) return unsigned_int(std::uint64_t(n));
  return Value(Variant(std::in_place_type<std::int64_t>, n));
}

inline bool Value::operator==(const Value& o) const { return v == o.v; }

// A map whose keys are the names as texts, in the given order: every session body is built so.
Value body_from_pairs(std::vector<std::pair<std::string, Value>> pairs);

// Readers of a message body. Each reads only a map body and takes the first pair whose key is a
// text equal to the name; any other body, key type or value type finds nothing.
const Value* msg_get(const Value& body, std::string_view name);
std::optional<std::string_view> msg_get_str(const Value& body, std::string_view name);
std::optional<std::uint64_t> msg_get_u64(const Value& body, std::string_view name);
std::span<const Value> msg_get_array(const Value& body, std::string_view name);

// Appends the value in its smallest MessagePack form (map pairs in their order).
void write_value(Bytes& out, const Value& value);
void write_text(Bytes& out, std::string_view text);
void write_unsigned(Bytes& out, std::uint64_t n);
Bytes encode_value(const Value& value);

}  // namespace kl::live
