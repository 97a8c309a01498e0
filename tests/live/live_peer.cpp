// A line-driven peer for the interop scripts: each request is one line of words (bytes in hex),
// each answer one line. Lets an independent implementation (python-spake2, python-msgpack,
// python-cryptography) talk to our codec, exchange and sealing without a network.
#include <sodium.h>

#include <bit>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/live_test_util.hpp"
#include "live/msg/envelope.hpp"
#include "live/net/sealing.hpp"

using namespace kl::live;
using kl::Bytes;

namespace {

std::string hex(ByteView b) { return test::to_hex(b); }

Bytes unhex(const std::string& s) { return test::hx(s); }

// Copies at most the key's size: longer input is cut off and shorter input leaves the tail zero,
// so a wrong length still yields a key and no error.
Key32 key32(const std::string& s) {
  auto b = unhex(s);
  Key32 k{};
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

// A typed description of a value that survives JSON: the scripts build the same from what
// their own reader made of our bytes.
nlohmann::json describe(ValueRef v) {
  using nlohmann::json;
  // Gives the IEEE bits as 16 hex digits, since JSON has no NaN or infinity and decimal text could
  // hide a changed bit. A float32 is widened to double first, so 1.5 reads 3ff8000000000000 at
  // either width and the description does not tell the two apart.
  auto float_bits = [](double d) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return json{{"f", buf}};
  };
  switch (v.kind()) {
    case ValueKind::nil:
      return nullptr;
    case ValueKind::boolean:
      return *v.as_bool();
    case ValueKind::unsigned_int:
      // Integers travel as decimal strings because many JSON readers hold numbers as doubles,
      // which are inexact above 2^53.
      return json{{"u", std::to_string(*v.as_unsigned())}};
    case ValueKind::negative_int:
      return json{{"i", std::to_string(*v.as_negative())}};
    case ValueKind::float32:
      return float_bits(*v.as_float32());
    case ValueKind::float64:
      return float_bits(*v.as_float64());
    case ValueKind::text:
      return json{{"s", std::string(*v.as_text())}};
    case ValueKind::binary:
      return json{{"b", hex(*v.as_binary())}};
    case ValueKind::array: {
      json out = json::array();
      for (auto item : v.as_array()) out.push_back(describe(item));
      return out;
    }
    case ValueKind::map: {
      // A JSON object takes only text keys and would merge duplicates. A list of pairs keeps keys
      // of any kind, their order and repeats.
      json pairs = json::array();
      for (auto [key, value] : v.as_map()) pairs.push_back(json::array({describe(key), describe(value)}));
      return json{{"m", pairs}};
    }
    case ValueKind::extension: {
      auto e = *v.as_extension();
      return json{{"e", json::array({int(e.type), hex(e.data)})}};
    }
  }
  return nullptr;
}

// Random value trees covering every form and every size class of the writer.
class TreeMaker {
 public:
  explicit TreeMaker(std::uint64_t seed) : rng_(seed) {}

  Value make(int depth) {
    // Picks 0 to 8 are leaves, 9 is an array and 10 a map. Below depth 3 only leaves remain, which
    // is what ends the recursion.
    auto pick = below(depth > 3 ? 9 : 11);
    switch (pick) {
      case 0:
        return Value();
      case 1:
        return Value(below(2) == 1);
      case 2:
        return Value::unsigned_int(sized_number());
      case 3:
        // Halving first keeps the result in range: 0 gives -1, and 2^64-1 becomes 2^63-1 and then
        // -2^63, the lowest int64, without overflow.
        return Value::signed_int(-std::int64_t(sized_number() >> 1) - 1);
      case 4:
        return Value(float(std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_)));
      case 5:
        return Value(std::uniform_real_distribution<double>(-1e300, 1e300)(rng_));
      case 6:
        return Value(text(length()));
      case 7:
        return Value(bytes(length()));
      case 8: {
        // msgpack has dedicated headers for extensions of 1, 2, 4, 8 and 16 bytes; the other sizes
        // need an explicit length, and 300 needs more than one length byte.
        static const std::size_t fixed[] = {1, 2, 4, 8, 16, 0, 3, 17, 300};
        // Type -1 is msgpack's timestamp, which readers turn into a time; the rest are opaque.
        auto type = std::int8_t(below(255) - 128);
        return Value(Extension{type == -1 ? std::int8_t(127) : type, bytes(fixed[below(9)])});
      }
      case 9: {
        ValueArray a;
        // One time in five the count is 16 to 19, past the 15 items that msgpack's shortest
        // container header can hold; otherwise it is 0 to 5.
        auto n = below(5) == 0 ? 16 + below(4) : below(6);
        for (std::size_t i = 0; i < n; ++i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        ValueMap m;
        auto n = below(5) == 0 ? 16 + below(4) : below(6);
        // Keys may be containers themselves and go two levels deeper, so they bottom out sooner.
        // The braces fix the order, key before value, which keeps the random draws repeatable.
        for (std::size_t i = 0; i < n; ++i) m.push_back({make(depth + 2), make(depth + 1)});
        return Value(std::move(m));
      }
    }
  }

 private:
  // Uniform in 0 to n-1. n must be at least 1, as 0 would wrap to the full range.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint64_t sized_number() {
    // Widths on both sides of the points where msgpack's integer encoding grows: 7 bits still fit
    // in the single-byte form, 8 need a byte after the header, 9 need two.
    static const int bits[] = {5, 7, 8, 9, 16, 17, 32, 33, 63, 64};
    auto b = bits[below(10)];
    auto n = std::uniform_int_distribution<std::uint64_t>()(rng_);
    // Shifting a 64-bit value by 64 is undefined, so the full width skips the mask. With b = 5 the
    // mask is 31.
    return b == 64 ? n : n & ((std::uint64_t(1) << b) - 1);
  }
  std::size_t length() {
    // Pairs around the limits of the string headers: 31/32, 255/256 and 65535/65536. Three times
    // in four a short length of 0 to 39 is used instead.
    static const std::size_t sizes[] = {0, 1, 31, 32, 255, 256, 65535, 65536};
    return below(4) == 0 ? sizes[below(8)] : below(40);
  }
  std::string text(std::size_t n) {
    // Pieces take one to four UTF-8 bytes and are added whole, so the text stays valid but can
    // overshoot n by up to three bytes.
    static const char* pieces[] = {"a", "Z", " ", "é", "ж", "€", "😀"};
    std::string s;
    while (s.size() < n) s += pieces[below(7)];
    return s;
  }
  Bytes bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = std::uint8_t(below(256));
    return b;
  }
  std::mt19937_64 rng_;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  // The only state kept between requests: "spake" stores it and "finish" uses it up.
  std::unique_ptr<Spake2> exchange;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::ostringstream out;
    if (cmd == "decode") {
      std::string frame;
      in >> frame;
      auto e = decode_envelope(unhex(frame));
      if (e) {
        out << "ok " << hex(encode_envelope(*e));
      } else {
        out << "err " << e.error();
      }
    } else if (cmd == "random") {
      std::uint64_t seed = 0;
      int count = 0;
      in >> seed >> count;
      TreeMaker maker(seed);
      for (int i = 0; i < count; ++i) {
        auto v = maker.make(0);
        // Answers with count lines, not one; the last newline comes from the common output below.
        out << hex(encode_value(v)) << ' ' << describe(v).dump() << (i + 1 < count ? "\n" : "");
      }
    } else if (cmd == "describe") {
      std::string bytes;
      in >> bytes;
      auto v = decode_value(unhex(bytes));
      if (v) {
        out << "desc " << describe(v->value).dump() << ' ' << v->end;
      } else {
        out << "err " << v.error();
      }
    } else if (cmd == "params") {
      out << "params " << hex(spake2_m()) << ' ' << hex(spake2_n());
    } else if (cmd == "pwscalar") {
      std::string pw;
      in >> pw;
      out << "scalar " << hex(spake2_password_scalar(unhex(pw)));
    } else if (cmd == "spake") {
      std::string side, pw, id_a, id_b, entropy;
      in >> side >> pw >> id_a >> id_b >> entropy;
      test::FixedRandom fixed(unhex(entropy));
      // Any side other than "A" means b. Entropy is the last word, so it can be left off to use
      // system randomness; when given, it makes the run repeatable.
      auto s = Spake2::start(side == "A" ? SpakeSide::a : SpakeSide::b, unhex(pw), unhex(id_a), unhex(id_b),
                             entropy.empty() ? system_random() : static_cast<RandomSource&>(fixed));
      if (s) {
        exchange = std::make_unique<Spake2>(std::move(s.value()));
        out << "msg " << hex(exchange->message());
      } else {
        out << "err " << s.error();
      }
    } else if (cmd == "finish") {
      std::string msg;
      in >> msg;
      auto key = exchange ? exchange->finish(unhex(msg)) : kl::Result<Key32>(kl::fail("no exchange"));
      // An exchange serves one finish, whether it succeeded or not; another needs a new "spake"
      // first.
      exchange.reset();
      if (key) {
        out << "key " << hex(*key);
      } else {
        out << "err " << key.error();
      }
    } else if (cmd == "identities") {
      std::string context;
      in >> context;
      auto c = kl::to_string(unhex(context));
      out << "ids " << hex(joiner_identity(c)) << ' ' << hex(host_identity(c));
    } else if (cmd == "derive") {
      std::string shared, joiner_msg, host_msg;
      in >> shared >> joiner_msg >> host_msg;
      auto k = key32(shared);
      auto v = derive_pairing_values(k);
      // Scripts read these by position. Both confirmations take the joiner's message before the
      // host's, whichever side is confirming.
      out << "derived " << hex(spake_confirm(k, PairingSide::joiner, unhex(joiner_msg), unhex(host_msg))) << ' '
          << hex(spake_confirm(k, PairingSide::host, unhex(joiner_msg), unhex(host_msg))) << ' '
          << hex(v.keys.receiving.key) << ' ' << hex(v.keys.sending.key) << ' ' << hex(v.keys.resume_key) << ' '
          << v.aud << ' ' << hex(v.ticket);
    } else if (cmd == "host-open" || cmd == "host-seal") {
      // The host's first frame of a fresh pairing, either direction.
      std::string shared, data;
      in >> shared >> data;
      // Derived anew for each request, so no sealing or opening state carries over from an earlier
      // line.
      auto keys = derive_pairing_values(key32(shared)).keys;
      if (cmd == "host-seal") {
        auto f = seal_frame(keys.sending, FrameKind::data, unhex(data));
        out << "frame " << hex(f.value());
      } else {
        auto p = open_frame(keys, unhex(data));
        if (p) {
          out << "plain " << hex(p.value());
        } else {
          out << "err " << error_kind_name(p.error());
        }
      }
    } else {
      out << "err unknown request";
    }
    // The flush lets a script that waits for each answer go on; without it the text could sit in
    // the buffer while both sides wait.
    std::cout << out.str() << "\n" << std::flush;
  }
  return 0;
}
