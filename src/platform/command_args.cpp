/*
 * Turns what a page sent with a command into checked values: raw bodies, header text and named
 * JSON arguments. The body and header readers only return none on bad input and leave the reply to
 * their caller. The functions in args work on the call itself and answer it through refuse, so
 * after a failure there the caller has nothing more to send. Byte arrays in a body and in an
 * argument pass through the same element check.
 */
#include "platform/command_args.hpp"

#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace kl {

// The padding sign also gives -1, which is how a misplaced one gets refused by the decoder.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {

// Standard alphabet, padding required, leftover bits zero: one text per byte string.
std::optional<Bytes> decode_base64_canonical(std::string_view s) {
  // Empty text passes this test and decodes to zero bytes, not to a failure.
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only at the end of the last group: "TQ==" gives 2 and "TWE=" gives 1, while
    // in "TW=E" the sign is read as a digit and refused.
    if (last) pad = (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=');
    int v[4];
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = base64_digit(s[i + k])) < 0) return std::nullopt;
    if (pad == 0) {
      // Four digits of six bits make three bytes: "TWFu" is 19, 22, 5, 46, which join to 0x4D616E,
      // the bytes of "Man".
      std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
      out.insert(out.end(), {std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    } else if (pad == 1) {
      // Three digits hold 18 bits for 16 bits of data, so the last two must be zero: "TWE=" ends
      // in 4 and passes, "TWF=" ends in 5 and is refused.
      if (v[2] & 0x3) return std::nullopt;
      std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6);
      out.insert(out.end(), {std::uint8_t(n >> 16), std::uint8_t(n >> 8)});
    } else {
      // Here 12 bits carry 8, leaving four spare: "TQ==" (Q is 16) passes, "TR==" (17) does not.
      if (v[1] & 0xF) return std::nullopt;
      std::uint32_t n = (v[0] << 18) | (v[1] << 12);
      out.push_back(std::uint8_t(n >> 16));
    }
  }
  return out;
}

}  // namespace

namespace {

std::optional<Bytes> array_bytes(const Json& v) {
  Bytes out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Only integers as written: nlohmann keeps 1.0 and 1e2 as floats.
    if (!e.is_number_integer()) return std::nullopt;
    // The two integer kinds are read apart so that a negative number is seen as negative and a
    // huge unsigned one does not wrap before the range check.
    if (e.is_number_unsigned()) {
      auto n = e.get<std::uint64_t>();
      if (n > 255) return std::nullopt;
      out.push_back(std::uint8_t(n));
    } else {
      auto n = e.get<std::int64_t>();
      if (n < 0 || n > 255) return std::nullopt;
      out.push_back(std::uint8_t(n));
    }
  }
  return out;
}

}  // namespace

// None means a malformed body, which differs from an empty one: JSON null gives zero bytes, while
// a string, a number or an object without a text "b64" gives none. Raw bodies are copied, so the
// result does not depend on the payload's lifetime.
std::optional<Bytes> body_bytes(const Payload& payload) {
  if (auto* raw = std::get_if<Bytes>(&payload)) return *raw;
  if (auto* view = std::get_if<BodyView>(&payload)) return Bytes(view->bytes().begin(), view->bytes().end());
  const Json& v = std::get<Json>(payload);
  if (v.is_null()) return Bytes{};
  if (v.is_array()) return array_bytes(v);
  if (v.is_object()) {
    auto it = v.find("b64");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return decode_base64_canonical(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// UTF-8 is checked after decoding, since escapes such as %FF can produce bytes that are not valid
// text.
std::optional<std::string> decode_header_value(std::string_view value) {
  auto out = percent_decode(value);
  if (!out || !valid_utf8(*out)) return std::nullopt;
  return out;
}

std::optional<std::string> plain_header(const CommandCall& call, std::string_view lower_name) {
  const std::string* v = call.headers.find(lower_name);
  if (!v) return std::nullopt;
  // Tab and 32 to 126 pass; one other byte refuses the whole value, so other characters must
  // arrive percent-encoded.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return *v;
}

std::optional<std::string> text_header(const CommandCall& call, std::string_view lower_name) {
  auto v = plain_header(call, lower_name);
  if (!v) return std::nullopt;
  return decode_header_value(*v);
}

std::optional<Json> json_header(const CommandCall& call, std::string_view lower_name) {
  auto text = text_header(call, lower_name);
  if (!text) return std::nullopt;
  return parse_json_within(*text, page_header_bounds);
}

std::string number_reply(std::uint64_t n) { return std::to_string(n); }

namespace args {

// A null result means the call has already been answered. Otherwise the pointer borrows from the
// payload, or from the shared empty object, and must not outlive the call.
const Json* object(CommandCall& call, std::string_view key) {
  if (call.has_raw_body()) {
    refuse(call, key,
           fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key));
    return nullptr;
  }
  const Json& v = std::get<Json>(call.payload);
  static const Json empty = Json::object();
  // A call without arguments arrives as null or an empty object.
  return v.is_object() ? &v : &empty;
}

// A record may be an object read by name or an array read by position; a short array gives null
// for its missing tail. Other kinds must be ruled out beforehand, because indexing a string or
// number throws.
const Json* record_member(const Json& record, std::string_view name, std::size_t position) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  return position < record.size() ? &record[position] : nullptr;
}

std::string type_message(const Json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case Json::value_t::null:
      found = "null";
      break;
    case Json::value_t::boolean:
      found = fmt::format("boolean `{}`", value.get<bool>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      found = fmt::format("integer `{}`", value.dump());
      break;
    case Json::value_t::number_float:
      found = fmt::format("floating point `{}`", value.dump());
      break;
    case Json::value_t::string:
      found = fmt::format("string {}", value.dump());
      break;
    case Json::value_t::array:
      found = "sequence";
      break;
    case Json::value_t::object:
      found = "map";
      break;
    default:
      found = "value";
      break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// The outer optional is empty when reading failed, the inner one when there was no value to read.
std::optional<std::optional<Bytes>> optional_byte_array(CommandCall& call, std::string_view key) {
  auto value = optional<Json>(call, key);
  if (!value) return std::nullopt;
  if (!*value) return std::optional<Bytes>{};
  auto bytes = (*value)->is_array() ? array_bytes(**value) : std::nullopt;
  if (!bytes) {
    refuse(call, key, "expected an array of numbers from 0 to 255");
    return std::nullopt;
  }
  return std::optional<Bytes>(std::move(*bytes));
}

std::optional<Bytes> byte_array(CommandCall& call, std::string_view key) {
  if (!object(call, key)) return std::nullopt;
  // Absence is tested here because the optional reader would not report it as an error, and a
  // missing key has its own message.
  if (!object(call, key)->contains(key)) {
    refuse(call, key, missing_key(call.name, key));
    return std::nullopt;
  }
  auto bytes = optional_byte_array(call, key);
  if (!bytes) return std::nullopt;
  // The key is present but held no value, so it is refused like any other wrong type.
  if (!*bytes) {
    refuse(call, key, "expected an array of numbers from 0 to 255");
    return std::nullopt;
  }
  return std::move(**bytes);
}

void refuse(CommandCall& call, std::string_view key, std::string_view reason) {
  call.answer->error(fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason));
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace args
}  // namespace kl
