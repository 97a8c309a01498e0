#include "live/msg/value.hpp"

#include <bit>
#include <cstring>

namespace kl::live {

namespace {

void put_be(Bytes& out, std::uint64_t n, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(std::uint8_t(n >> shift));
}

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

void put_extension(Bytes& out, const Extension& e) {
  auto n = e.data.size();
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
  out.push_back(std::uint8_t(e.type));
  out.insert(out.end(), e.data.begin(), e.data.end());
}

}  // namespace

void write_value(Bytes& out, const Value& value) {
  struct Writer {
    Bytes& out;
    void operator()(const Nil&) { out.push_back(0xC0); }
    void operator()(bool b) { out.push_back(b ? 0xC3 : 0xC2); }
    void operator()(std::uint64_t n) { put_unsigned(out, n); }
    void operator()(std::int64_t n) {
      if (n >= 0) {
        put_unsigned(out, std::uint64_t(n));
      } else {
        put_negative(out, n);
      }
    }
    void operator()(float f) {
      out.push_back(0xCA);
      put_be(out, std::bit_cast<std::uint32_t>(f), 4);
    }
    void operator()(double d) {
      out.push_back(0xCB);
      put_be(out, std::bit_cast<std::uint64_t>(d), 8);
    }
    void operator()(const std::string& s) { write_text(out, s); }
    void operator()(const Bytes& b) {
      put_sized(out, b.size(), -1, 0, 0xC4, 0xC5, 0xC6);
      out.insert(out.end(), b.begin(), b.end());
    }
    void operator()(const ValueArray& a) {
      put_sized(out, a.size(), 0x90, 15, -1, 0xDC, 0xDD);
      for (const auto& item : a) write_value(out, item);
    }
    void operator()(const ValueMap& m) {
      put_sized(out, m.size(), 0x80, 15, -1, 0xDE, 0xDF);
      for (const auto& entry : m) {
        write_value(out, entry.key);
        write_value(out, entry.value);
      }
    }
    void operator()(const Extension& e) { put_extension(out, e); }
  };
  std::visit(Writer{out}, value.v);
}

void write_text(Bytes& out, std::string_view text) {
  put_sized(out, text.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
  out.insert(out.end(), text.begin(), text.end());
}

void write_unsigned(Bytes& out, std::uint64_t n) { put_unsigned(out, n); }

Bytes encode_value(const Value& value) {
  Bytes out;
  write_value(out, value);
  return out;
}

Value body_from_pairs(std::vector<std::pair<std::string, Value>> pairs) {
  ValueMap map;
  map.reserve(pairs.size());
  for (auto& [name, value] : pairs) map.push_back({Value(std::move(name)), std::move(value)});
  return Value(std::move(map));
}

const Value* msg_get(const Value& body, std::string_view name) {
  const auto* map = body.get<ValueMap>();
  if (!map) return nullptr;
  for (const auto& entry : *map) {
    const auto* key = entry.key.get<std::string>();
    if (key && *key == name) return &entry.value;
  }
  return nullptr;
}

std::optional<std::string_view> msg_get_str(const Value& body, std::string_view name) {
  const auto* value = msg_get(body, name);
  if (!value) return std::nullopt;
  if (const auto* s = value->get<std::string>()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::uint64_t> msg_get_u64(const Value& body, std::string_view name) {
  const auto* value = msg_get(body, name);
  if (!value) return std::nullopt;
  if (const auto* n = value->get<std::uint64_t>()) return *n;
  if (const auto* n = value->get<std::int64_t>(); n && *n >= 0) return std::uint64_t(*n);
  return std::nullopt;
}

std::span<const Value> msg_get_array(const Value& body, std::string_view name) {
  const auto* value = msg_get(body, name);
  if (!value) return {};
  if (const auto* a = value->get<ValueArray>()) return *a;
  return {};
}

}  // namespace kl::live
