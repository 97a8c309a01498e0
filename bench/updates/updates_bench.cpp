// install_update of a package served by the feed stand-in (tests/standin/site.py on
// 127.0.0.1) next to `curl -o`, `sha512sum` and `sync` of the same package, and
// copy_profile of a web profile next to `cp -a`, in one run, rounds interleaved. Prints
// the medians and the ratios.
//   bench_updates [folder] [package MiB] [profile MiB] [rounds]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kl/build_config.hpp"

#include "carry/state.hpp"
#include "updates/check.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// 64 bits wide, so sizes multiplied by it are computed in 64 bits: 100 * MiB is 104857600.
constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
  }
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // The library's length includes the terminating NUL, which pop_back drops again. A 64-byte
  // signature gives 89 here and 88 characters in the result.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The stand-in's body of `size` bytes: 0..255 over and over.
std::string pattern_sha512(std::uint64_t size) {
  // The chunk length is a multiple of 256, so hashing it repeatedly continues the 0..255 pattern
  // without a break at the joins. The last piece is cut to what is left, and the package never has
  // to be held in memory whole.
  std::vector<unsigned char> chunk(MiB);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i & 0xff);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (std::uint64_t done = 0; done < size;) {
    const auto n = std::min<std::uint64_t>(chunk.size(), size - done);
    crypto_hash_sha512_update(&state, chunk.data(), n);
    done += n;
  }
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: for 4 rounds, the third
  // smallest. The vector must not be empty.
  return v[v.size() / 2];
}

// A non-zero status ends the benchmark, so a command that failed early can't be counted as a fast
// round.
void run(const std::string& command) { check(std::system(command.c_str()) == 0, command); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A web profile's shape: a few large databases and many small files, in nested folders.
void make_profile(const fs::path& root, std::uint64_t total) {
  std::vector<char> block(MiB, 'x');
  std::uint64_t written = 0;
  // A full folder holds one 64 MiB database and 64 files of 256 KiB, 80 MiB together. Each size is
  // capped by what is still missing, so the total comes out exact: 500 MiB makes six full folders
  // and a seventh with just a 20 MiB database.
  for (int folder = 0; written < total; ++folder) {
    const fs::path dir = root / ("origin-" + std::to_string(folder)) / "IndexedDB";
    fs::create_directories(dir);
    auto write = [&](const fs::path& p, std::uint64_t size) {
      std::ofstream out(p, std::ios::binary);
      for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      written += size;
    };
    write(dir / "IndexedDB.sqlite3", std::min<std::uint64_t>(total - written, 64 * MiB));
    for (int i = 0; i < 64 && written < total; ++i)
      write(dir / ("blob-" + std::to_string(i)), std::min<std::uint64_t>(total - written, 256 * 1024));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::uint64_t package = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100) * MiB;
  const std::uint64_t profile = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500) * MiB;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  // sodium_init returns 1 when the library is already set up, and only a negative value is a
  // failure. It has to come before the hashing and key generation below.
  check(sodium_init() >= 0, "sodium");
  // mkdtemp overwrites the six X characters in place, so the folder's name is read from this
  // string only after the call.
  std::string pattern = (base / "kl-bench-updates-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path dir = pattern;

  // The feed stand-in serves the package; its first line is its port.
  const fs::path script = dir / "routes.json";
  std::ofstream(script) << "{\"routes\": {\"GET /pkg\": [{\"status\": 200, \"size\": " << package << "}]}}";
  const std::string standin = "exec python3 " + quoted(fs::path(kl::build::source_dir) / "tests/standin/site.py") +
                              " " + quoted(script) + " /dev/null";
  FILE* server = ::popen(standin.c_str(), "r");
  check(server != nullptr, "the stand-in");
  char port[32] = {};
  check(std::fgets(port, sizeof port, server) != nullptr, "the stand-in's port");
  const std::string url = "http://127.0.0.1:" + std::string(port, std::strcspn(port, "\n")) + "/pkg";

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The signature stays empty at first because the statement to be signed is built from this
  // offer's version and platform.
  kl::UpdateOffer offer{"1.5.0", "", "linux-" + std::string(kl::build::arch) + "-appimage", url, package, ""};
  // The signed statement binds version, platform and the SHA-512 of the body that will be served.
  // The hash is computed from the known pattern, so nothing is downloaded before the timed rounds.
  const std::string statement = kl::signed_statement(offer.version, offer.platform, pattern_sha512(package));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(statement.data()), statement.size(), sk);
  const std::string text = "version 1.5.0\nsignature " + base64(sig, sizeof sig) + "\n";
  // Base64 is applied twice: to the raw signature inside the text, then to the whole text with its
  // version line. The version there has to be kept equal to the one in the offer.
  offer.signature = base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const std::string key = base64(pk, sizeof pk);

  const fs::path program = dir / "Korvelin.AppImage";
  std::ofstream(program) << "#!/bin/sh\n";
  const fs::path raw = dir / "raw.AppImage";
  const fs::path source = dir / "profile";
  make_profile(source, profile);
  // Flushes the freshly written profile to disk now, so that its write-back doesn't fall into the
  // first timed round.
  run("sync");

  std::vector<double> install, fetch, copy, cp;
  std::atomic<bool> stopping{false};
  for (int r = 0; r < rounds; ++r) {
    install.push_back(seconds_of([&] {
      // Nothing here sets the stop flag, so each install is timed to its end, and a failed one
      // ends the program.
      auto done = kl::install_update(offer, key, program.string(), true, stopping);
      check(done.ok(), done.ok() ? "" : done.error());
    }));
    fetch.push_back(seconds_of([&] {
      // The steps are chained with &&, so a failure in any of them fails the whole command, and
      // curl's -f turns an HTTP error status into such a failure.
      run("curl -sf -o " + quoted(raw) + " " + url + " && sha512sum " + quoted(raw) + " > /dev/null && sync " +
          quoted(raw));
    }));
    fs::remove(raw);
    // Both targets must be gone before the next round: cp -a into an existing folder would put the
    // source inside it instead of creating it. The removal below lies outside the timed calls.
    const fs::path ours = dir / "copy", theirs = dir / "cp";
    copy.push_back(seconds_of([&] {
      std::uint64_t total = 0;
      auto done = kl::copy_profile(source.string(), ours.string(), total);
      check(done.ok(), done.ok() ? "" : done.error());
    }));
    cp.push_back(seconds_of([&] { run("cp -a " + quoted(source) + " " + quoted(theirs)); }));
    fs::remove_all(ours);
    fs::remove_all(theirs);
  }
  // Not closed: pclose would wait for the stand-in, which ends once this program has.
  (void)server;

  // Bytes become MiB before the division by time: 100 MiB in 0.5 s is 200 MiB/s.
  auto rate = [](std::uint64_t bytes, double s) { return double(bytes) / double(MiB) / s; };
  std::printf("update package %llu MiB, %d rounds (medians)\n", static_cast<unsigned long long>(package / MiB), rounds);
  std::printf("  install_update            %7.3f s  %7.1f MiB/s\n", median(install), rate(package, median(install)));
  std::printf("  curl + sha512sum + sync   %7.3f s  %7.1f MiB/s\n", median(fetch), rate(package, median(fetch)));
  // Time over time, so below 1 means install_update was the faster one; 2.00 means it took twice
  // as long.
  std::printf("  ratio                     %7.2f\n", median(install) / median(fetch));
  std::printf("web profile %llu MiB\n", static_cast<unsigned long long>(profile / MiB));
  std::printf("  copy_profile              %7.3f s  %7.1f MiB/s\n", median(copy), rate(profile, median(copy)));
  std::printf("  cp -a                     %7.3f s  %7.1f MiB/s\n", median(cp), rate(profile, median(cp)));
  std::printf("  ratio                     %7.2f\n", median(copy) / median(cp));
  fs::remove_all(dir);
  return 0;
}
