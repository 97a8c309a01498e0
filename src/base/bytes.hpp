#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What a queue bounded by bytes counts for one message.
inline std::size_t weigh_bytes(const Bytes& b) { return b.size(); }

}  // namespace kl
