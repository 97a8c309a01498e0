// Pairings per second through the driver and the session (the joiner's side included), beside
// the same exchange and confirmations called directly on the pairing crypto: what the session,
// the envelopes and the driver add to a pairing.
#include <benchmark/benchmark.h>

#include <memory>

#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/session/driver.hpp"
#include "live/session/invite_code.hpp"

using namespace kl::live;
using kl::Bytes;

namespace {

// Collects what the driver sends to a peer. It holds only a reference, so the vector must outlive
// it; the host's peer and the joiners' peers all append to the same one.
struct Discard final : PeerOutlet {
  explicit Discard(std::vector<PeerItem>& last) : last_(last) {}
  void put(PeerItem item) override { last_.push_back(std::move(item)); }
  std::vector<PeerItem>& last_;
};

Envelope pake(std::vector<std::pair<std::string, Value>> pairs) {
  auto m = new_message("pake");
  m.b = body_from_pairs(pairs);
  return m;
}

// Takes the pairing value out of the oldest collected item, then empties the list so that the next
// call finds the next reply. The driver must already have answered: the first item has to be a
// frame holding a pake envelope with a binary m.
Bytes host_value(std::vector<PeerItem>& items) {
  auto e = decode_envelope(*std::get<OutFrame>(items.front()).bytes);
  items.clear();
  auto m = *msg_get(e->b, "m")->as_binary();
  return Bytes(m.begin(), m.end());
}

void BM_PairingThroughDriver(benchmark::State& state) {
  LiveServerConfig config;
  auto started = LiveDriver::start(config, system_random());
  auto& driver = *started;
  std::vector<PeerItem> items;
  driver.new_peer(1, std::make_unique<Discard>(items), "local", true, 0);
  auto hello = new_message("hello");
  hello.b =
      body_from_pairs({{"v", Value::unsigned_int(1)}, {"schema", Value::unsigned_int(1)}, {"role", Value("host")}});
  (void)driver.frame(1, encode_envelope(hello), 0);
  (void)driver.frame(1, encode_envelope(new_message("invite")), 0);
  // Drops the replies to the host's own messages; otherwise host_value would take one of them for
  // the first joiner's answer.
  items.clear();
  // The entry exists only once the invite above has been handled. Its tag, secret and context are
  // read once, and every pass pairs with the same invitation.
  auto& key = driver.session().keys.begin()->second;
  auto tag = driver.session().keys.begin()->first;
  auto secret = key.secret;
  auto context = key.context;
  auto id_a = joiner_identity(context);
  auto id_b = host_identity(context);
  // Id 1 is the host's, so joiners count up from 2, and each pass ends by removing its peer and
  // moving on to the next id.
  ConnId conn = 2;
  for (auto _ : state) {
    driver.new_peer(conn, std::make_unique<Discard>(items), "lan", false, 0);
    auto joiner_side = Spake2::start(SpakeSide::a, secret, id_a, id_b, system_random());
    auto& joiner = *joiner_side;
    // A reference into joiner_side, used again for both confirmations, so that object has to live
    // until the end of the pass.
    auto& mine = joiner.message();
    (void)driver.frame(conn,
                       encode_envelope(pake({{"kid", Value(tag)}, {"m", Value(Bytes(mine.begin(), mine.end()))}})), 0);
    auto theirs = host_value(items);
    auto shared = *joiner.finish(theirs);
    // The joiner confirms first, and the host's answer to this carries its own confirmation. Both
    // cover the same shared key and the same two messages in the same order, and differ in the
    // side named.
    auto confirm = spake_confirm(shared, PairingSide::joiner, mine, theirs);
    (void)driver.frame(conn, encode_envelope(pake({{"m", Value(Bytes(confirm.begin(), confirm.end()))}})), 0);
    auto host_confirm = host_value(items);
    auto expected = spake_confirm(shared, PairingSide::host, mine, theirs);
    auto keys = joiner_frame_keys(shared);
    benchmark::DoNotOptimize(equal_in_constant_time(host_confirm, expected));
    benchmark::DoNotOptimize(keys);
    (void)driver.peer_gone(conn++, 0);
  }
  // One item is a whole pairing with the work of both sides, as in BM_PairingDirect.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingThroughDriver);

void BM_PairingDirect(benchmark::State& state) {
  Bytes secret{'7', 'Q', '2', 'X', 'K'};
  // Both sides need the same secret and the same two identities in the same order, or their shared
  // keys would differ and no confirmation would match.
  auto id_a = joiner_identity("lan:7Q");
  auto id_b = host_identity("lan:7Q");
  for (auto _ : state) {
    // New sides on every pass, so drawing the random values and computing the first messages is
    // timed too.
    auto joiner_side = Spake2::start(SpakeSide::a, secret, id_a, id_b, system_random());
    auto host_side = Spake2::start(SpakeSide::b, secret, id_a, id_b, system_random());
    auto& joiner = *joiner_side;
    auto& host = *host_side;
    auto host_shared = *host.finish(joiner.message());
    auto joiner_shared = *joiner.finish(host.message());
    // Each side computes its own confirmation and the one it expects from the other, which makes
    // four per pairing.
    auto joiner_confirm = spake_confirm(joiner_shared, PairingSide::joiner, joiner.message(), host.message());
    auto expected = spake_confirm(host_shared, PairingSide::joiner, joiner.message(), host.message());
    benchmark::DoNotOptimize(equal_in_constant_time(joiner_confirm, expected));
    auto host_confirm = spake_confirm(host_shared, PairingSide::host, joiner.message(), host.message());
    auto joiner_expects = spake_confirm(joiner_shared, PairingSide::host, joiner.message(), host.message());
    benchmark::DoNotOptimize(equal_in_constant_time(host_confirm, joiner_expects));
    // The host derives its values with one function and the joiner its frame keys with another,
    // each from its own copy of the shared key.
    auto values = derive_pairing_values(host_shared);
    auto keys = joiner_frame_keys(joiner_shared);
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingDirect);

}  // namespace
