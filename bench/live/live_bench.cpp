// Envelope encoding and decoding and frame sealing per second on one core, beside libsodium's
// raw ChaCha20-Poly1305 on the same sizes: what the live protocol adds over the cipher.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "live/crypto/pairing.hpp"
#include "live/msg/envelope.hpp"
#include "live/net/sealing.hpp"

using namespace kl::live;

namespace {

// An edit-like message whose body carries `size` bytes of operations: a binary blob and a list
// of small maps, so the decoder sees both bulk bytes and structure.
LiveMessage edit_message(std::size_t size) {
  ValueArray ops;
  // One small map per 64 bytes of nominal size, so 1024 gives 16 of them and 64 KiB gives 1024;
  // the blob makes up the rest.
  for (std::size_t i = 0; i < size / 64; ++i) {
    ops.push_back(
        body_from_pairs({{"k", Value("layer/" + std::to_string(i))}, {"v", Value::signed_int(-std::int64_t(i))}}));
  }
  auto m = new_message("edit");
  m.c = 3;
  m.n = 41;
  // Rebuilds the whole body around a blob of the given length. It can run more than once because
  // ops is passed as an lvalue and stays intact.
  auto with_blob = [&](std::size_t blob) {
    m.b = body_from_pairs({{"label", Value("move")}, {"ops", Value(ops)}, {"blob", Value(kl::Bytes(blob, 7))}});
  };
  // Trim or pad the blob so the encoded envelope is the nominal size.
  with_blob(size / 2);
  // Measures the envelope with a half-size blob and adds what is lacking. For size 1024, a first
  // encoding of 900 bytes would give a blob of 512 + 124 = 636. The min keeps the unsigned
  // difference from wrapping: an encoding already at or over the size adds nothing and the blob
  // stays at size / 2.
  with_blob(size / 2 + size - std::min(size, encode_envelope(m).size()));
  return m;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1024)->Arg(64 * 1024); }

void BM_EnvelopeEncode(benchmark::State& state) {
  auto m = edit_message(std::size_t(state.range(0)));
  kl::Bytes out;
  for (auto _ : state) {
    out.clear();
    write_envelope(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the encoded length, not the nominal size. The buffer is declared outside the loop so
  // that the last envelope's length can still be read here.
  state.SetBytesProcessed(std::int64_t(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeEncode)->Apply(sizes);

void BM_EnvelopeDecode(benchmark::State& state) {
  // Building and encoding happen before the loop, so only decoding is timed.
  auto frame = encode_envelope(edit_message(std::size_t(state.range(0))));
  for (auto _ : state) {
    auto e = decode_envelope(frame);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * frame.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeDecode)->Apply(sizes);

// A fixed shared key. BM_OpenFrame derives the joiner's and the host's frame keys from it
// separately, and they match only because both start from the same bytes.
Key32 bench_key() {
  Key32 k{};
  k.fill(5);
  return k;
}

void BM_SealFrame(benchmark::State& state) {
  kl::Bytes plaintext(std::size_t(state.range(0)), 1);
  auto keys = derive_pairing_values(bench_key()).keys;
  for (auto _ : state) {
    auto frame = seal_frame(keys.sending, FrameKind::data, plaintext);
    benchmark::DoNotOptimize(frame);
  }
  // Throughput counts plaintext bytes, without what sealing adds, so the figure compares directly
  // with the raw cipher's.
  state.SetBytesProcessed(std::int64_t(state.iterations() * plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealFrame)->Apply(sizes);

void BM_OpenFrame(benchmark::State& state) {
  kl::Bytes plaintext(std::size_t(state.range(0)), 1);
  auto joiner = joiner_frame_keys(bench_key());
  // The frame comes from the joiner's sending half because the keys below are the host's, which
  // open what the joiner seals.
  auto frame = seal_frame(joiner.sending, FrameKind::data, plaintext).value();
  const auto fresh = derive_pairing_values(bench_key()).keys;
  for (auto _ : state) {
    // The same first frame each time, against the keys as they were before it.
    auto keys = fresh;
    // The key copy above is made inside the timed loop, so its cost is part of this figure.
    auto opened = open_frame(keys, frame);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenFrame)->Apply(sizes);

void BM_RawChaCha20Poly1305Encrypt(benchmark::State& state) {
  // The 16 extra bytes hold the Poly1305 tag, written right behind the ciphertext: at offset 1024
  // for a 1024-byte plaintext.
  kl::Bytes plaintext(std::size_t(state.range(0)), 1), out(plaintext.size() + 16);
  std::uint8_t nonce[12] = {}, ad[11] = {};
  auto key = bench_key();
  for (auto _ : state) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), nullptr,
                                                       plaintext.data(), plaintext.size(), ad, sizeof ad, nullptr,
                                                       nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaCha20Poly1305Encrypt)->Apply(sizes);

void BM_RawChaCha20Poly1305Decrypt(benchmark::State& state) {
  kl::Bytes plaintext(std::size_t(state.range(0)), 1), sealed(plaintext.size() + 16), out(plaintext.size());
  std::uint8_t nonce[12] = {}, ad[11] = {};
  auto key = bench_key();
  // Sealed once with the same key, nonce and associated data as the loop uses. If any of them
  // differed, the tag check would fail and libsodium would return -1 without decrypting, so the
  // loop would time only the check.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), ad, sizeof ad, nullptr, nonce,
                                                     key.data());
  for (auto _ : state) {
    auto rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), plaintext.size(),
                                                                 sealed.data() + plaintext.size(), ad, sizeof ad, nonce,
                                                                 key.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawChaCha20Poly1305Decrypt)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks use libsodium. It returns 1 when the library is already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
