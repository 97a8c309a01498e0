#pragma once
// Argument decoding and the helpers that handlers of every subsystem share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace kl {

// The bytes of a raw-body call: a raw body, JSON null, an array of integers below 256,
// or an object whose `b64` is canonical padded base64. None for anything else.
std::optional<Bytes> body_bytes(const Payload& payload);

// The value of a digit of the standard base64 alphabet, or -1.
int base64_digit(char c);

// Percent-decoding of a free-text header; none for a bad escape or bytes that are not UTF-8.
std::optional<std::string> decode_header_value(std::string_view value);

// A header by lower-case name, when its value is only tabs and visible ASCII (32..126).
std::optional<std::string> plain_header(const CommandCall& call, std::string_view lower_name);
// The same, then percent-decoded.
std::optional<std::string> text_header(const CommandCall& call, std::string_view lower_name);
// A text header holding a JSON value (a job's description), read within the bounds of
// such headers; none when it is missing or not JSON within them.
std::optional<Json> json_header(const CommandCall& call, std::string_view lower_name);

// An unsigned id as the JSON answer.
std::string number_reply(std::uint64_t n);

// The JSON arguments of a call, or an error already answered (the platform's texts).
// `T` is read with the JSON reader's own type rules.
namespace args {

// The named arguments object; answers the bytes-payload refusal naming `key` when the
// call carried a raw body.
const Json* object(CommandCall& call, std::string_view key);

template <class T>
std::optional<T> required(CommandCall& call, std::string_view key);
// Absent or null gives `fallback`; a wrong type answers the error and gives none.
template <class T>
std::optional<std::optional<T>> optional(CommandCall& call, std::string_view key);

// An array of integers 0..255; anything else answers the refusal.
std::optional<Bytes> byte_array(CommandCall& call, std::string_view key);
// The same, where absent or null gives none.
std::optional<std::optional<Bytes>> optional_byte_array(CommandCall& call, std::string_view key);

// A member of an `args` record: from an object by name, from an array by position.
const Json* record_member(const Json& record, std::string_view name, std::size_t position);

// Internal: the reader's message for a value of the wrong type.
std::string type_message(const Json& value, std::string_view expected);
void refuse(CommandCall& call, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_unsigned_v<T>)
    return "an unsigned integer";
  else if constexpr (std::is_integral_v<T>)
    return "an integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else
    return "a value";
}

template <class T>
bool fits(const Json& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v.is_boolean();
  else if constexpr (std::is_same_v<T, std::string>)
    return v.is_string();
  else if constexpr (std::is_unsigned_v<T>)
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<T>::max();
  else if constexpr (std::is_integral_v<T>)
    return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
           v.get<std::int64_t>() <= std::numeric_limits<T>::max();
  else if constexpr (std::is_floating_point_v<T>)
    return v.is_number();
  else
    return true;
}

template <class T>
std::optional<std::optional<T>> optional(CommandCall& call, std::string_view key) {
  const Json* obj = object(call, key);
  if (!obj) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return std::optional<T>{};
  if (!fits<T>(*it)) {
    refuse(call, key, type_message(*it, expected_name<T>()));
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, Json>)
    return std::optional<T>{*it};
  else
    return std::optional<T>{it->template get<T>()};
}

template <class T>
std::optional<T> required(CommandCall& call, std::string_view key) {
  const Json* obj = object(call, key);
  if (!obj) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end()) {
    refuse(call, key, missing_key(call.name, key));
    return std::nullopt;
  }
  if (!fits<T>(*it)) {
    refuse(call, key, type_message(*it, expected_name<T>()));
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, Json>)
    return *it;
  else
    return it->template get<T>();
}

}  // namespace args
}  // namespace kl
