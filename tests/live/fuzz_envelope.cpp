// libFuzzer target: any bytes give an envelope or a "bad frame: " text, never a crash, and a
// decoded envelope survives our writer and reader unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "live/msg/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = kl::live::decode_envelope(std::span<const std::uint8_t>(data, size));
  if (!e) {
    if (e.error().rfind("bad frame: ", 0) != 0) std::abort();
    return 0;
  }
  auto bytes = kl::live::encode_envelope(*e);
  auto again = kl::live::decode_envelope(bytes);
  if (!again || kl::live::encode_envelope(*again) != bytes) std::abort();
  return 0;
}
