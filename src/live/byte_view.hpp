#pragma once
// A borrowed run of bytes, as the live protocol's readers and crypto take them.
#include <cstdint>
#include <span>
#include <string_view>

namespace kl::live {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace kl::live
