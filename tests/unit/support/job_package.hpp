/*
 * Packs files into one byte string, each as a header followed by its name and its unchanged data.
 */
#pragma once
// A job package of stored entries, as pages send them.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kltest {

inline std::string job_package(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  // Lowest byte first: put(20, 2) adds 0x14, then 0x00.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xff);
  };
  for (const auto& [name, data] : files) {
    put(0x04034B50, 4);
    put(20, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 2);
    put(std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))), 4);
    // The size goes in twice, stored and original, since nothing is compressed.
    put(std::uint32_t(data.size()), 4), put(std::uint32_t(data.size()), 4);
    put(std::uint32_t(name.size()), 2), put(0, 2);
    b += name + data;
  }
  return b;
}

}  // namespace kltest
