/*
 * Writes bytes as a JSON array of decimal numbers, so 0x90 0x3C appends `"bytes":[144,60]`.
 */
#include "devices/device_table.hpp"

namespace kl {

void write_bytes_entry(std::string& out, std::span<const std::uint8_t> bytes) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += "\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace kl
