#include "control/token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace kl {

namespace {

// getrandom gives at most 256 bytes per call without being interrupted.
Status fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), std::min<std::size_t>(out.size(), 256), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(randomness_error));
    out = out.subspan(std::size_t(n));
  }
  return ok_status();
}

}  // namespace

Result<std::string> new_control_token() {
  std::uint8_t bytes[32];
  if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(alphabet[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 63]);
  return out;
}

Result<std::string> new_session_id() {
  std::uint8_t bytes[16];
  if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  // Every byte is looked at and the answer decided only at the end, so the time taken
  // does not tell where the first difference lies.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i) differ = differ | static_cast<unsigned char>(given[i] ^ expected[i]);
  // Read through a volatile, so the compiler cannot turn the loop into an early return.
  volatile unsigned char seen = differ;
  return seen == 0;
}

}  // namespace kl
