#pragma once
// A small world for the live session's tests: one driver, a fake clock, a seeded random source
// that can be made to fail, and test joiners that pair on the real crypto and open every frame
// the driver puts on their outlets.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "live/crypto/pairing.hpp"
#include "live/crypto/spake2.hpp"
#include "live/msg/envelope.hpp"
#include "live/session/driver.hpp"
#include "live/session/invite_code.hpp"

namespace kl::live::test {

// Bytes from a seed, the same run for the same seed; fails while `broken` is set.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : rng_(seed) {}
  Status fill(std::span<std::uint8_t> out) override {
    if (broken) return fail(randomness_error);
    for (auto& b : out) b = std::uint8_t(rng_());
    return ok_status();
  }
  bool broken = false;

 private:
  std::mt19937_64 rng_;
};

// Every item the driver put on any outlet, in order, with its connection.
struct Wire {
  struct Item {
    ConnId conn;
    PeerItem item;
  };
  std::vector<Item> items;
  std::map<ConnId, std::size_t> dropped_at;  // when each outlet was dropped, as items.size()
};

class RecordingOutlet final : public PeerOutlet {
 public:
  RecordingOutlet(Wire& wire, ConnId conn) : wire_(wire), conn_(conn) {}
  ~RecordingOutlet() override { wire_.dropped_at[conn_] = wire_.items.size(); }
  void put(PeerItem item) override { wire_.items.push_back({conn_, std::move(item)}); }

 private:
  Wire& wire_;
  ConnId conn_;
};

inline Value body(std::vector<std::pair<std::string, Value>> pairs) { return body_from_pairs(pairs); }

inline Envelope msg(std::string kind, Value b = {}) {
  Envelope e;
  e.t = std::move(kind);
  e.b = std::move(b);
  return e;
}

inline Value u(std::uint64_t n) { return Value::unsigned_int(n); }

inline Value texts(std::vector<std::string> items) {
  ValueArray a;
  for (auto& i : items) a.emplace_back(i);
  return Value(a);
}

inline Value hello_body(std::string role, std::vector<std::pair<std::string, Value>> more = {}) {
  std::vector<std::pair<std::string, Value>> pairs{
      {"v", u(1)}, {"app", Value("korvelin")}, {"schema", u(1)}, {"role", Value(role)}, {"name", Value("P")}};
  for (auto& p : more) {
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& q) { return q.first == p.first; });
    if (same != pairs.end()) {
      same->second = std::move(p.second);
    } else {
      pairs.push_back(std::move(p));
    }
  }
  return body_from_pairs(pairs);
}

class World;

// One connection as its peer sees it.
class Joiner {
 public:
  Joiner(World& world, ConnId conn) : world_(world), conn_(conn) {}
  ConnId conn() const { return conn_; }

  // Sends one envelope, sealed once paired.
  Status send(const Envelope& e);
  Status send_raw(ByteView bytes);
  // The messages that arrived since the last call, every frame opened in order; a frame that
  // does not open fails the test.
  std::vector<Envelope> read();
  // All messages so far of one kind.
  std::vector<Envelope> kept(std::string_view kind) const;
  std::optional<std::string> closed() const { return close_reason_; }
  bool sealed() const { return keys_.has_value(); }
  // This side's keys once paired, for frames a test seals itself.
  FrameKeys& keys() { return *keys_; }
  // The rejoin secret this pairing gave; empty before pairing.
  Bytes ticket() const {
    if (!keys_) return {};
    auto t = derive_pairing_values(shared_).ticket;
    return Bytes(t.begin(), t.end());
  }

  // The first half: "pake" {kid, m}; returns false when the session closed it.
  bool pake_start(std::string_view kid, ByteView password, std::string_view context, std::uint64_t entropy_seed = 7);
  // The second half with the right (or a wrong) confirmation; true when paired.
  bool pake_finish(bool right = true);
  bool pair(std::string_view kid, ByteView password, std::string_view context) {
    return pake_start(kid, password, context) && pake_finish();
  }
  bool pair_code(std::string_view display);

  std::vector<Envelope> all;  // every message ever read, in order
  // Frames that did not open or decode; a unit test fails on each at once, a property test
  // asserts there are none.
  std::vector<std::string> faults;
  bool report_faults = true;

 private:
  // The next frame the driver put on this connection, noting a close on the way.
  const Bytes* next_frame();

  World& world_;
  ConnId conn_;
  std::size_t read_to_ = 0;
  std::optional<FrameKeys> keys_;
  std::optional<std::string> close_reason_;
  std::optional<Spake2> spake_;
  SpakeMessage host_message_{};
  Key32 shared_{};
};

class World {
 public:
  explicit World(LiveServerConfig config = starter_config(), std::uint64_t seed = 1) : random(seed) {
    auto d = LiveDriver::start(std::move(config), random);
    driver.emplace(std::move(*d));
  }
  static LiveServerConfig starter_config() {
    LiveServerConfig c;
    c.app = "korvelin";
    return c;
  }

  LiveSession& s() { return driver->session(); }

  // Goes on as a session started from a state record, under this world's configuration and
  // random source; nobody is connected to it yet.
  Status adopt(ValueRef state) {
    auto next = import_live_state(s().config, state, random);
    if (!next) return fail(next.error());
    driver.emplace(std::move(*next));
    return ok_status();
  }

  // `source` is the peer's network address (none: not limited per address).
  Joiner& connect(std::string via = "lan", bool trusted = false, std::string source = {}) {
    auto conn = next_conn++;
    driver->new_peer(conn, std::make_unique<RecordingOutlet>(wire, conn), via, trusted, now, std::move(source));
    joiners.push_back(std::make_unique<Joiner>(*this, conn));
    return *joiners.back();
  }
  // The host window's own transport, said hello as host and welcomed.
  Joiner& host() {
    auto& h = connect("local", true);
    EXPECT_TRUE(h.send(msg("hello", hello_body("host"))).ok());
    h.read();
    return h;
  }
  // Moves the clock on with the given joiners heard from just before the tick.
  Status tick_heard(std::uint64_t at, std::initializer_list<Joiner*> heard);
  // Asks the host for a code and gives its display text.
  std::string invite(Joiner& host, Value b = body({})) {
    EXPECT_TRUE(host.send(msg("invite", std::move(b))).ok());
    auto codes = host.read();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      if (it->t == "code") return std::string(*msg_get_str(it->b, "code"));
    }
    ADD_FAILURE() << "no code";
    return {};
  }
  // A joiner paired with the code that said hello; the host has been asked about it.
  Joiner& join(const std::string& code, std::vector<std::pair<std::string, Value>> more = {}) {
    auto& j = connect();
    EXPECT_TRUE(j.pair_code(code));
    EXPECT_TRUE(j.send(msg("hello", hello_body("editor", std::move(more)))).ok());
    return j;
  }
  Status tick(std::uint64_t at) {
    now = at;
    return driver->tick(now);
  }
  ClientId client_of(const Joiner& j) {
    auto* c = find_conn(s(), j.conn());
    return c && c->joined ? c->client : 0;
  }

  SeededRandom random;
  Wire wire;  // outlives the driver's outlets
  std::optional<LiveDriver> driver;
  std::uint64_t now = 0;
  ConnId next_conn = 1;
  std::vector<std::unique_ptr<Joiner>> joiners;
};

inline Status World::tick_heard(std::uint64_t at, std::initializer_list<Joiner*> heard) {
  now = at;
  for (auto* j : heard) {
    if (auto s = j->send(msg("pong")); !s) return s;
  }
  return driver->tick(now);
}

inline Status Joiner::send(const Envelope& e) {
  auto bytes = encode_envelope(e);
  if (keys_) {
    auto sealed = seal_frame(keys_->sending, FrameKind::data, bytes);
    EXPECT_TRUE(sealed.ok());
    bytes = sealed.value();
  }
  return send_raw(bytes);
}

inline Status Joiner::send_raw(ByteView bytes) { return world_.driver->frame(conn_, bytes, world_.now); }

inline const Bytes* Joiner::next_frame() {
  auto& items = world_.wire.items;
  for (; read_to_ < items.size(); ++read_to_) {
    auto& item = items[read_to_];
    if (item.conn != conn_) continue;
    if (auto* close = std::get_if<OutClose>(&item.item)) {
      close_reason_ = close->reason;
      continue;
    }
    return std::get<OutFrame>(items[read_to_++].item).bytes.get();
  }
  return nullptr;
}

inline std::vector<Envelope> Joiner::read() {
  std::vector<Envelope> out;
  while (auto* bytes = next_frame()) {
    Bytes plain = *bytes;
    if (keys_) {
      auto opened = open_host_frame(*keys_, *bytes);
      if (!opened.ok()) {
        faults.push_back("a frame did not open on connection " + std::to_string(conn_));
        if (report_faults) ADD_FAILURE() << faults.back();
        continue;
      }
      if (opened.value().kind == FrameKind::key_advance) continue;
      plain = opened.value().plaintext;
    }
    auto e = decode_envelope(plain);
    if (!e.ok()) {
      faults.push_back(e.error());
      if (report_faults) ADD_FAILURE() << faults.back();
      continue;
    }
    out.push_back(*e);
    all.push_back(std::move(*e));
  }
  return out;
}

inline std::vector<Envelope> Joiner::kept(std::string_view kind) const {
  std::vector<Envelope> out;
  for (const auto& e : all) {
    if (e.t == kind) out.push_back(e);
  }
  return out;
}

inline bool Joiner::pake_start(std::string_view kid, ByteView password, std::string_view context,
                               std::uint64_t entropy_seed) {
  SeededRandom entropy(entropy_seed + conn_ * 1000);
  auto a = Spake2::start(SpakeSide::a, password, joiner_identity(context), host_identity(context), entropy);
  spake_.emplace(std::move(*a));
  auto& m = spake_->message();
  EXPECT_TRUE(send(msg("pake", body({{"kid", Value(kid)}, {"m", Value(Bytes(m.begin(), m.end()))}}))).ok());
  auto answer = read();
  if (answer.empty() || answer.back().t != "pake") return false;
  auto hm = msg_get(answer.back().b, "m")->as_binary();
  std::copy_n(hm->begin(), spake_message_size, host_message_.begin());
  auto shared = spake_->finish(*hm);
  if (!shared) return false;
  shared_ = *shared;
  return true;
}

inline bool Joiner::pake_finish(bool right) {
  auto& m = spake_->message();
  auto confirm = spake_confirm(shared_, PairingSide::joiner, m, host_message_);
  if (!right) confirm[0] ^= 1;
  EXPECT_TRUE(send(msg("pake", body({{"m", Value(Bytes(confirm.begin(), confirm.end()))}}))).ok());
  // The host's confirmation is the last frame in the clear.
  auto* bytes = next_frame();
  if (!bytes) return false;
  auto e = decode_envelope(*bytes);
  EXPECT_TRUE(e.ok() && e->t == "pake");
  auto host_value = msg_get(e->b, "m")->as_binary();
  auto expected = spake_confirm(shared_, PairingSide::host, m, host_message_);
  EXPECT_TRUE(host_value && equal_in_constant_time(*host_value, expected));
  keys_ = joiner_frame_keys(shared_);
  return true;
}

inline bool Joiner::pair_code(std::string_view display) {
  auto code = parse_code(display);
  if (!code) return false;
  return pair(code->tag, as_bytes(code->secret), "lan:" + code->tag);
}

}  // namespace kl::live::test
