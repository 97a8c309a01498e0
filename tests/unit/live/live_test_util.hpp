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

// One exchange between python-spake2's SPAKE2_A and SPAKE2_B with fixed entropy, and the values
// python derives from it, recorded by tests/live/spake2_interop.py --record (docs/live-protocol.md
// shows the same); replayed so the checks run where that package is missing.
struct RecordedExchange {
  Bytes password = hx("375132584b");
  Bytes id_a = hx("6b6f7276656c696e2d6c6976652f317c6a6f696e65727c6c616e3a3751");
  Bytes id_b = hx("6b6f7276656c696e2d6c6976652f317c686f73747c6c616e3a3751");
  Bytes entropy_a =
      hx("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
         "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  Bytes entropy_b =
      hx("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");
  std::string message_a = "41c4b7f2f44ea28a621b5eb762cb8eb59610c78609a19a22909d8b716bd09e5487";
  std::string message_b = "42dcc832bf4d061b8a6e9408719289825c454f2a9d3867fa2443c6981fa458eedd";
  std::string key = "7f3728b3288368f3e66803d4e398ccfb420b94fff136412b798481008dbe1c3e";
  std::string confirm_joiner = "44afc72ccee2577791542e1f81b4ef152b1e4dd40c4e2c63360214bd6f1114d6";
  std::string confirm_host = "eb84da6169d9843899c46c0c3d36e096e0811589616d4fd3f7b0d1c8784ea913";
  std::string frames_j2h = "bb25d95ef147d999a1028c19c80d5aa2bcb22514efb7ca47ec87a3b9a752c650";
  std::string frames_h2j = "cb276f3b05544d3a3b8b6896333c3c0958c33e76b262543879f9ed4822fa8a03";
  std::string resume = "8d9969565712cf9169716bcc8cb7b782f45182a380aeda7e765d339a648b4db8";
  std::string aud = "Qa_c2kUhx9h4IGoI9xgLydSA41TaPolG2KEU8jf_k6E";
  std::string ticket = "6f7de96551435ecd61a91fb3e961f5fb8cb769080431fe99af7b49aa4556fd64";
};

}  // namespace kl::live::test
