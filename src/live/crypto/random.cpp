#include "live/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kl::live {

namespace {

class SystemRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // getrandom returns at most 32 MiB per call and may be interrupted; bounded by the size.
    while (done < out.size()) {
      auto n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(randomness_error);
      }
      done += std::size_t(n);
    }
    return ok_status();
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

Result<Bytes> random_bytes(RandomSource& source, std::size_t n) {
  Bytes out(n);
  if (auto s = source.fill(out); !s) return fail(s.error());
  return out;
}

}  // namespace kl::live
