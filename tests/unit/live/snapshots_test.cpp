// Catch-up by snapshot through the driver: the provider asked, the revisions, the chunks and the
// later commits a joiner gets, one joiner at a time, and the recovery when a provider leaves.
#include <gtest/gtest.h>

#include "live/document_room.hpp"

namespace kl::live::test {
namespace {

// Plays the snapshot provider and the joiner against one driver: a test commits edits, lets a
// person in, answers for them with "snap" and compares the kinds and bodies of the frames that
// reach them. The helpers build the two inputs, commits and provider answers. Joiner::read gives
// just what arrived since its previous call, so a read whose result is dropped marks the point
// from which the next one counts.
std::vector<std::string> snapshot_kinds(const std::vector<Envelope>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.t);
  return out;
}

Joiner& person(World& w, Joiner& host) { return approved(w, host, "P", "editor"); }

// The host window commits one edit per key, in order.
void commit_keys(Joiner& host, const std::vector<std::string>& keys, std::uint64_t& n) {
  // `n` is the caller's edit counter, raised before use: from 0 the first edit carries n 1, and a
  // second call goes on where this one stopped. ASSERT needs a function returning void, so the
  // count goes back through the reference.
  for (const auto& k : keys) {
    auto e = msg("edit", body({{"touched", Value(ValueArray{body({{"k", Value(k)}})})}}));
    e.n = ++n;
    ASSERT_TRUE(host.send(e).ok());
  }
  // Drains what the commits sent back to the host, so that its next read starts after them.
  host.read();
}

Envelope snap(ClientId joiner, std::vector<std::pair<std::string, Value>> more) {
  // `more` is a copy, so a table of cases can pass its members here and keep them unchanged.
  more.insert(more.begin(), {"for", u(joiner)});
  return msg("snap", body(more));
}

// Two people wait at the same time, but the provider hears of the second only after its answer for
// the first has been delivered.
TEST(LiveSnapshots, JoinersAreServedOneAtATime) {
  World w(token_config());
  auto& host = w.host();
  auto& r = replica(w);
  auto& first = person(w, host);
  auto& second = person(w, host);
  auto asked = of_kind(r.read(), "snapreq");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].b, body({{"for", u(w.client_of(first))}}));
  // With a replica present the host window is not asked; the last test shows it asked once the
  // replica has gone.
  EXPECT_TRUE(of_kind(host.read(), "snapreq").empty());
  // Only the provider asked answers, and only for the joiner being served.
  ASSERT_TRUE(host.send(snap(w.client_of(first), {})).ok());
  ASSERT_TRUE(r.send(snap(w.client_of(second), {})).ok());
  // Both answers were accepted as messages yet delivered nothing: one came from a sender that was
  // not asked, the other named the joiner still in the queue.
  EXPECT_TRUE(of_kind(first.read(), "snap").empty());
  ASSERT_TRUE(r.send(snap(w.client_of(first), {{"data", Value(Bytes{1, 2, 3})}, {"enc", Value("z")}})).ok());
  auto got = of_kind(first.read(), "snap");
  ASSERT_EQ(got.size(), 1u);
  // Three bytes fit in one chunk, so it is number 0 of 1 and carries the total size along with the
  // encoding.
  EXPECT_EQ(got[0].b,
            body({{"i", u(0)}, {"of", u(1)}, {"data", Value(Bytes{1, 2, 3})}, {"enc", Value("z")}, {"bytes", u(3)}}));
  asked = of_kind(r.read(), "snapreq");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].b, body({{"for", u(w.client_of(second))}}));
  // A second answer for the one already served is ignored.
  ASSERT_TRUE(r.send(snap(w.client_of(first), {})).ok());
  EXPECT_TRUE(first.read().empty());
}

// The snapshot stands at 40 while the session is at 45, so the joiner needs the revisions up to
// 40, the data, and commits 41 to 45.
TEST(LiveSnapshots, RevisionsChunksAndLaterCommits) {
  World w(token_config());
  auto& host = w.host();
  std::uint64_t n = 0;
  std::vector<std::string> keys;
  for (int i = 1; i <= 45; ++i) keys.push_back("k" + std::to_string(i));
  commit_keys(host, keys, n);
  ASSERT_EQ(w.s().seq, 45u);
  auto& r = replica(w);
  auto& j = person(w, host);
  r.read();
  Bytes data(600000);
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so a
  // lost or shifted byte shows when the pieces are joined.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  ASSERT_TRUE(r.send(snap(w.client_of(j), {{"q", u(40)}, {"data", Value(data)}, {"enc", Value("doc/1")}})).ok());
  auto got = j.read();
  std::vector<std::string> expected{"revs", "snap", "snap", "snap"};
  for (int i = 0; i < 5; ++i) expected.push_back("commit");
  // Counted from the end: one revs, three chunks and five commits make nine messages, and whatever
  // this read returned ahead of them is not compared.
  auto after_welcome = std::vector<Envelope>(got.end() - std::ptrdiff_t(expected.size()), got.end());
  ASSERT_EQ(snapshot_kinds(after_welcome), expected);

  // Keys last changed at 1 to 40, ordered by their bytes.
  auto& revs = after_welcome[0];
  EXPECT_EQ(revs.q, 40u);
  std::vector<std::string> sorted(keys.begin(), keys.begin() + 40);
  std::sort(sorted.begin(), sorted.end());
  auto map = msg_get(revs.b, "keys")->as_map();
  ASSERT_EQ(map.size(), 40u);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(map[i].key.as_text(), sorted[i]);
    // The edits were committed in order from seq 1, so the digits of a key are its revision. Byte
    // order puts "k10" second, right after "k1", and its value must be 10.
    EXPECT_EQ(map[i].value.as_unsigned(), std::stoull(sorted[i].substr(1)));
  }
  Bytes joined;
  // 600000 is 262144 + 262144 + 75712: two full chunks of 256 KiB and the rest.
  std::size_t sizes[] = {262144, 262144, 75712};
  for (std::size_t i = 0; i < 3; ++i) {
    auto& chunk = after_welcome[1 + i];
    EXPECT_EQ(chunk.q, 40u);
    EXPECT_EQ(msg_get_u64(chunk.b, "i"), i);
    EXPECT_EQ(msg_get_u64(chunk.b, "of"), 3u);
    auto piece = *msg_get(chunk.b, "data")->as_binary();
    EXPECT_EQ(piece.size(), sizes[i]);
    joined.insert(joined.end(), piece.begin(), piece.end());
    // The encoding and the total size travel on the first chunk alone.
    EXPECT_EQ(msg_get_str(chunk.b, "enc").has_value(), i == 0);
    EXPECT_EQ(msg_get_u64(chunk.b, "bytes"), i == 0 ? std::optional<std::uint64_t>(600000) : std::nullopt);
  }
  EXPECT_EQ(joined, data);
  // Index 0 is revs and 1 to 3 are the chunks, so commit 41 sits at 4 and commit 45 at 8.
  for (std::uint64_t q = 41; q <= 45; ++q) EXPECT_EQ(after_welcome[4 + q - 41].q, q);
}

// No replica joins, so the host window answers. Two commits put seq at 2: an absent q and a q of
// 99 both count as 2 and leave no commit to send, while q 0 leaves both.
TEST(LiveSnapshots, ProviderAnswers) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> more;
    std::vector<std::string> after;  // kinds after the welcome
    Value first_chunk;
  } cases[] = {
      {"nothing but for: q is seq, one empty chunk",
       {},
       {"revs", "snap"},
       body({{"i", u(0)}, {"of", u(1)}, {"data", Value(Bytes{})}, {"enc", Value("")}, {"bytes", u(0)}})},
      {"q above seq is lowered, data not binary",
       {{"q", u(99)}, {"data", Value("text")}, {"enc", u(1)}},
       {"revs", "snap"},
       body({{"i", u(0)}, {"of", u(1)}, {"data", Value(Bytes{})}, {"enc", Value("")}, {"bytes", u(0)}})},
      {"q 0: no revisions, every commit",
       {{"q", u(0)}},
       {"snap", "commit", "commit"},
       body({{"i", u(0)}, {"of", u(1)}, {"data", Value(Bytes{})}, {"enc", Value("")}, {"bytes", u(0)}})},
  };
  for (auto& c : cases) {
    World w(token_config());
    auto& host = w.host();
    std::uint64_t n = 0;
    commit_keys(host, {"a", "b"}, n);
    auto& j = person(w, host);
    // Takes the welcome away, so the next read holds nothing but the catch-up.
    j.read();
    ASSERT_TRUE(host.send(snap(w.client_of(j), c.more)).ok());
    auto got = j.read();
    EXPECT_EQ(snapshot_kinds(got), c.after) << c.what;
    auto chunks = of_kind(got, "snap");
    ASSERT_EQ(chunks.size(), 1u) << c.what;
    EXPECT_EQ(chunks[0].b, c.first_chunk) << c.what;
  }
}

TEST(LiveSnapshots, RevisionsGoTenThousandAMessage) {
  World w(token_config());
  auto& host = w.host();
  ValueArray touched;
  for (int i = 0; i < 25000; ++i) touched.push_back(body({{"k", Value("key" + std::to_string(i))}}));
  auto e = msg("edit", body({{"touched", Value(touched)}}));
  e.n = 1;
  ASSERT_TRUE(host.send(e).ok());
  auto& j = person(w, host);
  j.read();
  ASSERT_TRUE(host.send(snap(w.client_of(j), {})).ok());
  auto revs = of_kind(j.read(), "revs");
  ASSERT_EQ(revs.size(), 3u);
  std::size_t sizes[] = {10000, 10000, 5000};
  // Kept across the three messages, because the keys must rise strictly over the message
  // boundaries too, which also rules out a key sent twice.
  std::string last;
  for (std::size_t i = 0; i < 3; ++i) {
    auto map = msg_get(revs[i].b, "keys")->as_map();
    EXPECT_EQ(map.size(), sizes[i]);
    for (auto entry : map) {
      std::string key(*entry.key.as_text());
      EXPECT_LT(last, key);
      last = key;
    }
  }
}

// Three commits are made before the host arrives. A cap of 2 keeps commits 2 and 3, and without
// commit 1 the log cannot rebuild the document, so neither is sent.
TEST(LiveSnapshots, WithoutAProviderTheLogOrNothing) {
  struct Case {
    const char* what;
    std::uint64_t log_cap;
    std::vector<std::string> after;
  } cases[] = {
      {"the log starts at 1: the whole log", 10000, {"snap", "commit", "commit", "commit"}},
      {"the log lost its start: the empty snapshot only", 2, {"snap"}},
  };
  for (auto& c : cases) {
    auto cfg = token_config(c.log_cap);
    cfg.open = true;
    World w(cfg);
    auto& x = w.connect("local", true);
    ASSERT_TRUE(x.send(msg("hello", hello_body("editor"))).ok());
    auto first = x.read();
    ASSERT_EQ(snapshot_kinds(first), (std::vector<std::string>{"welcome", "snap"})) << c.what;
    // "of" 0 says that no chunk exists, unlike a provider's empty answer, which is one empty chunk
    // of 1.
    EXPECT_EQ(first[1].b, body({{"i", u(0)}, {"of", u(0)}})) << c.what;
    std::uint64_t n = 0;
    commit_keys(x, {"a", "b", "c"}, n);
    // The host window arrives later and is its own provider.
    auto& host = w.connect("local", true);
    ASSERT_TRUE(host.send(msg("hello", hello_body("host"))).ok());
    auto got = host.read();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].t, "welcome");
    std::vector<Envelope> rest;
    for (auto& m : got) {
      if (m.t == "snap" || m.t == "commit") rest.push_back(m);
    }
    EXPECT_EQ(snapshot_kinds(rest), c.after) << c.what;
    EXPECT_EQ(rest[0].b, body({{"i", u(0)}, {"of", u(0)}})) << c.what;
  }
}

TEST(LiveSnapshots, AProviderThatLeavesHandsTheJoinerOn) {
  World w(token_config());
  auto& host = w.host();
  auto& r = replica(w);
  auto& j = person(w, host);
  ASSERT_EQ(of_kind(r.read(), "snapreq").size(), 1u);
  // Clears earlier traffic, so the request found below must have come after the replica's "bye".
  host.read();
  ASSERT_TRUE(r.send(msg("bye")).ok());
  auto asked = of_kind(host.read(), "snapreq");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].b, body({{"for", u(w.client_of(j))}}));
  ASSERT_TRUE(host.send(snap(w.client_of(j), {{"data", Value(Bytes{9})}})).ok());
  EXPECT_EQ(of_kind(j.read(), "snap").size(), 1u);
  // Delivery ends the serving: nobody is left marked as waiting for a snapshot.
  EXPECT_FALSE(w.s().snapshot_for.has_value());
}

}  // namespace
}  // namespace kl::live::test
