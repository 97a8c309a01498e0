// The live document through the driver, each beside the codec's cost of the same bytes: commits of
// 1 KiB edits from four editors to twenty participants, a resume replaying the log, and a 16 MiB
// snapshot forwarded from its provider to a joiner.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "live/session/driver.hpp"

using namespace kl::live;
using kl::Bytes;

namespace {

struct Discard final : PeerOutlet {
  void put(PeerItem) override {}
};

// Counts the frames a connection was given.
struct Count final : PeerOutlet {
  explicit Count(std::size_t& frames) : frames_(frames) {}
  void put(PeerItem item) override { frames_ += std::holds_alternative<OutFrame>(item); }
  std::size_t& frames_;
};

// The frames a connection was given, for reading what the session answered.
struct Keep final : PeerOutlet {
  explicit Keep(std::vector<Bytes>& frames) : frames_(frames) {}
  void put(PeerItem item) override {
    if (auto* f = std::get_if<OutFrame>(&item)) frames_.push_back(Bytes(f->bytes->begin(), f->bytes->end()));
  }
  std::vector<Bytes>& frames_;
};

class CountingRandom final : public RandomSource {
 public:
  kl::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = std::uint8_t(++n_ * 131);
    return kl::ok_status();
  }

 private:
  std::uint64_t n_ = 0;
};

Value hello(std::string_view role) {
  return body_from_pairs({{"v", Value::unsigned_int(1)},
                          {"app", Value("korvelin")},
                          {"schema", Value::unsigned_int(1)},
                          {"role", Value(role)},
                          {"name", Value("P")}});
}

Bytes frame_of(std::string kind, Value b, std::uint64_t n = 0) {
  auto m = new_message(std::move(kind));
  m.b = std::move(b);
  m.n = n;
  return encode_envelope(m);
}

// A session whose connections go unsealed (pairing skipped) and whose persons are admitted
// without the host's approval: the host window on connection 1, then `others` participants on
// connections 2, 3 and so on, every one of them in.
struct Room {
  explicit Room(std::size_t others, std::uint64_t log_cap = 10000) {
    LiveServerConfig config;
    config.app = "korvelin";
    config.token = "t0k";
    config.skip_pairing = true;
    config.open = true;
    config.default_people_limit = people_limit_max;
    config.log_cap = log_cap;
    auto started = LiveDriver::start(config, random);
    driver.emplace(std::move(*started));
    add(1, "local", true, hello("host"));
    // Each participant is asked about by its "snapreq", answered from the host window's empty
    // document, so the next one is served.
    for (ConnId c = 2; c < others + 2; ++c) {
      add(c, "lan", false, hello("editor"));
      (void)driver->frame(1, frame_of("snap", body_from_pairs({{"for", Value::unsigned_int(client(c))}})), now);
    }
  }
  void add(ConnId conn, std::string via, bool trusted, Value b, std::unique_ptr<PeerOutlet> out = nullptr) {
    driver->new_peer(conn, out ? std::move(out) : std::make_unique<Discard>(), std::move(via), trusted, now);
    (void)driver->frame(conn, frame_of("hello", std::move(b)), now);
  }
  ClientId client(ConnId conn) { return find_conn(driver->session(), conn)->client; }

  CountingRandom random;
  std::optional<LiveDriver> driver;
  std::uint64_t now = 0;
};

// An edit of `size` bytes touching four keys: each operation's value a list of small maps and a
// blob, so the decoder works on structure and bulk bytes as in the codec's own benchmark.
LiveMessage edit_message(std::size_t editor, std::size_t size) {
  ValueArray touched;
  for (std::size_t k = 0; k < 4; ++k) {
    auto key = "layer/" + std::to_string(editor) + "/" + std::to_string(k);
    touched.push_back(body_from_pairs({{"k", Value(key)}, {"m", Value("s")}}));
  }
  auto with_blob = [&](std::size_t blob) {
    ValueArray ops;
    for (std::size_t k = 0; k < 4; ++k) {
      ValueArray items;
      for (std::size_t i = 0; i < size / 256; ++i) {
        items.push_back(body_from_pairs({{"x", Value::signed_int(-std::int64_t(i))}, {"y", Value::unsigned_int(i)}}));
      }
      ops.push_back(body_from_pairs({{"items", Value(items)}, {"blob", Value(Bytes(blob, 7))}}));
    }
    auto m = new_message("edit");
    m.n = 0x10000;  // the numbers of a long run take three bytes
    m.b = body_from_pairs({{"label", Value("move")}, {"touched", Value(touched)}, {"ops", Value(ops)}});
    return m;
  };
  // The four blobs are sized so the encoded envelope is the nominal size.
  auto m = with_blob(0);
  auto rest = size - std::min(size, encode_envelope(m).size());
  return with_blob(rest / 4);
}

// Four editors' edits, one per editor, each sent with the editor's next number.
struct Edits {
  explicit Edits(std::size_t size) {
    for (std::size_t e = 0; e < 4; ++e) bodies.push_back(edit_message(e, size));
  }
  Bytes next(std::size_t editor) {
    bodies[editor].n = ++numbers[editor];
    return encode_envelope(bodies[editor]);
  }
  std::vector<LiveMessage> bodies;
  std::uint64_t numbers[4] = {};
};

constexpr std::size_t edit_size = 1024;

// Each editor sends every 12 ms of the fake clock: its bucket refills faster than it spends.
void commit_one(Room& room, const Bytes& frame, std::size_t i) {
  room.now += 3;
  (void)room.driver->frame(ConnId(2 + i % 4), frame, room.now);
}

void commit_many(Room& room, Edits& edits, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) commit_one(room, edits.next(i % 4), i);
}

// Commits per second with the log empty (cleared every 1,000 commits) or full at its cap of
// 10,000 (every commit drops the oldest entry). The frames are made 1,000 at a time, outside
// the timing.
void BM_Commit(benchmark::State& state) {
  bool full = state.range(0) != 0;
  Room room(19);
  Edits edits(edit_size);
  if (full) commit_many(room, edits, 10000);
  if (full && room.driver->session().log.size() != 10000) state.SkipWithError("the log did not fill");
  std::vector<Bytes> frames;
  std::size_t i = 0;
  auto seq = room.driver->session().seq;
  for (auto _ : state) {
    if (i % 1000 == 0) {
      state.PauseTiming();
      if (!full) {
        room.driver->session().log.clear();
        room.driver->session().log_bytes = 0;
      }
      frames.clear();
      for (std::size_t k = 0; k < 1000; ++k) frames.push_back(edits.next((i + k) % 4));
      state.ResumeTiming();
    }
    commit_one(room, frames[i % 1000], i);
    ++i;
  }
  if (room.driver->session().seq - seq != i) state.SkipWithError("an edit was not committed");
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_Commit)->Arg(0)->Arg(1);

void BM_CommitBaselineDecode(benchmark::State& state) {
  Edits edits(edit_size);
  std::vector<Bytes> frames;
  for (std::size_t k = 0; k < 4; ++k) frames.push_back(edits.next(k));
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = decode_envelope(frames[i++ % 4]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["frame_bytes"] = double(frames[0].size());
}
BENCHMARK(BM_CommitBaselineDecode);

// A participant resumes from position 0 and is sent the whole log of `range(0)` commits; then
// its connection drops, so the next iteration resumes it again.
void BM_ResumeReplay(benchmark::State& state) {
  auto count = std::size_t(state.range(0));
  Room room(19);
  std::vector<Bytes> said;
  room.add(100, "lan", false, hello("editor"), std::make_unique<Keep>(said));
  auto id = room.client(100);
  auto welcome = decode_envelope(said.front());
  std::string token(*msg_get_str(welcome->b, "token"));
  (void)room.driver->peer_gone(100, room.now);
  Edits edits(edit_size);
  commit_many(room, edits, count);
  if (room.driver->session().log.size() != count) state.SkipWithError("the log did not fill");
  auto resume = frame_of("hello", body_from_pairs({{"v", Value::unsigned_int(1)},
                                                   {"app", Value("korvelin")},
                                                   {"schema", Value::unsigned_int(1)},
                                                   {"role", Value("editor")},
                                                   {"resume", body_from_pairs({{"c", Value::unsigned_int(id)},
                                                                               {"token", Value(token)},
                                                                               {"q", Value::unsigned_int(0)}})}}));
  std::size_t got = 0;
  ConnId conn = 101;
  for (auto _ : state) {
    got = 0;
    room.driver->new_peer(conn, std::make_unique<Count>(got), "lan", false, room.now);
    (void)room.driver->frame(conn, resume, room.now);
    (void)room.driver->peer_gone(conn++, room.now);
  }
  if (got != count + 1) state.SkipWithError("the log was not replayed");
  state.SetItemsProcessed(std::int64_t(state.iterations() * count));
}
BENCHMARK(BM_ResumeReplay)->Arg(100)->Arg(1000)->Arg(10000);

void BM_ResumeBaselineEncode(benchmark::State& state) {
  auto count = std::size_t(state.range(0));
  Room room(19);
  Edits edits(edit_size);
  commit_many(room, edits, count);
  std::vector<LiveMessage> commits;
  for (const auto& entry : room.driver->session().log) commits.push_back(*decode_envelope(*entry.frame));
  for (auto _ : state) {
    for (const auto& m : commits) {
      auto bytes = encode_envelope(m);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * commits.size()));
}
BENCHMARK(BM_ResumeBaselineEncode)->Arg(100)->Arg(1000)->Arg(10000);

// A document of 100,000 keys (commits of 1,000 keys each), then 1,000 later commits of 1 KiB;
// the host window is the provider and answers with a 16 MiB snapshot at the position before
// those commits.
struct SnapshotRoom {
  SnapshotRoom() : room(19) {
    for (std::size_t e = 0; e < 100; ++e) {
      ValueArray touched;
      for (std::size_t k = 0; k < 1000; ++k) {
        touched.push_back(body_from_pairs({{"k", Value("key/" + std::to_string(e * 1000 + k))}, {"m", Value("s")}}));
      }
      auto m = new_message("edit");
      m.n = e + 1;
      m.b = body_from_pairs({{"label", Value("fill")}, {"touched", Value(touched)}});
      room.now += 20;
      (void)room.driver->frame(1, encode_envelope(m), room.now);
    }
    at = room.driver->session().seq;
    commit_many(room, edits, 1000);
  }
  // A joiner comes in and the host window is asked for its snapshot; the answer's frame.
  Bytes join(ConnId conn, std::unique_ptr<PeerOutlet> out = nullptr) {
    room.add(conn, "lan", false, hello("editor"), std::move(out));
    auto snap = new_message("snap");
    snap.b = body_from_pairs({{"for", Value::unsigned_int(room.client(conn))},
                              {"q", Value::unsigned_int(at)},
                              {"data", Value(data)},
                              {"enc", Value("doc1")}});
    return encode_envelope(snap);
  }

  Room room;
  Edits edits{edit_size};
  Bytes data = Bytes(16 << 20, 0x5A);
  std::uint64_t at = 0;
};

void BM_SnapshotForward(benchmark::State& state) {
  SnapshotRoom snap;
  ConnId conn = 200;
  for (auto _ : state) {
    state.PauseTiming();
    auto frame = snap.join(conn);
    state.ResumeTiming();
    (void)snap.room.driver->frame(1, frame, snap.room.now);
    state.PauseTiming();
    (void)snap.room.driver->peer_gone(conn++, snap.room.now);
    state.ResumeTiming();
  }
  if (snap.room.driver->session().snapshot_for) state.SkipWithError("the snapshot was not forwarded");
  state.SetBytesProcessed(std::int64_t(state.iterations() * snap.data.size()));
}
BENCHMARK(BM_SnapshotForward)->Unit(benchmark::kMillisecond);

// What the joiner is sent for the snapshot (revisions, chunks and later commits), decoded once
// and encoded again on every iteration.
void BM_SnapshotBaselineEncode(benchmark::State& state) {
  SnapshotRoom snap;
  std::vector<Bytes> got;
  auto frame = snap.join(200, std::make_unique<Keep>(got));
  got.clear();
  (void)snap.room.driver->frame(1, frame, snap.room.now);
  std::vector<LiveMessage> yielded;
  for (const auto& f : got) yielded.push_back(*decode_envelope(f));
  if (yielded.size() != 10 + 64 + 1000) state.SkipWithError("not what a 16 MiB snapshot yields");
  for (auto _ : state) {
    for (const auto& m : yielded) {
      auto bytes = encode_envelope(m);
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * snap.data.size()));
}
BENCHMARK(BM_SnapshotBaselineEncode)->Unit(benchmark::kMillisecond);

}  // namespace
