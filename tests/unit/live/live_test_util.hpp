#pragma once
// Small helpers shared by the live protocol's unit tests.
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "live/crypto/kdf.hpp"
#include "live/crypto/random.hpp"

namespace kl::live::test {

// Hex to bytes; blanks between byte pairs are allowed for readability.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  Bytes out(compact.size() / 2);
  if (out.empty()) return out;
  sodium_hex2bin(out.data(), out.size(), compact.data(), compact.size(), nullptr, nullptr, nullptr);
  return out;
}

inline std::string to_hex(ByteView b) {
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

inline Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Replays fixed bytes; fails once they run out, like a source that lost its entropy.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes b) : bytes_(std::move(b)) {}
  Status fill(std::span<std::uint8_t> out) override {
    if (bytes_.size() < out.size()) return fail(randomness_error);
    std::copy_n(bytes_.begin(), out.size(), out.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(out.size()));
    return ok_status();
  }

 private:
  Bytes bytes_;
};

}  // namespace kl::live::test
