// The edit log through the driver: the checks on one fixed document, commits and their tables,
// admission through the token bucket on a fake clock, flooding, the validating replica, saves
// and snapshots.
#include <gtest/gtest.h>

#include "live/document_room.hpp"

namespace kl::live::test {
namespace {

using Pairs = std::vector<std::pair<std::string, Value>>;

// A missing field and one that is not text both come back as the empty string, so a test that
// expects "" also accepts a field left out.
std::string edit_text(const Envelope& e, std::string_view name) {
  return std::string(msg_get_str(e.b, name).value_or(""));
}
std::optional<std::uint64_t> edit_number(const Envelope& e, std::string_view name) { return msg_get_u64(e.b, name); }

// The tests fill this by position, so the member order matters: {"C", "p", 0, "f"} is kind p on
// property f of key C at base 0, and {"D", "r", 0, {}, true} skips f to reach the guard. A bare
// {"K"} is a set without a base.
struct Op {
  std::string k;
  std::string m = "s";
  std::optional<std::uint64_t> r;
  std::optional<std::string> f;
  bool g = false;
};

// Optional parts go in only when they are set, so "no base" reaches the session as a missing r and
// not as 0, which is a base of its own.
Value op_value(const Op& op) {
  Pairs pairs{{"k", Value(op.k)}, {"m", Value(op.m)}};
  if (op.r) pairs.emplace_back("r", u(*op.r));
  if (op.f) pairs.emplace_back("f", Value(*op.f));
  if (op.g) pairs.emplace_back("g", Value(true));
  return body(pairs);
}

// The number travels in the envelope and not in the body. It is repeated in the label, so a commit
// can be matched to its edit by either.
Envelope edit(std::uint64_t n, const std::vector<Op>& ops, Value payload = Value(ValueArray{})) {
  ValueArray touched;
  for (const auto& op : ops) touched.push_back(op_value(op));
  auto e = msg(
      "edit",
      body({{"label", Value("edit " + std::to_string(n))}, {"touched", Value(touched)}, {"ops", std::move(payload)}}));
  e.n = n;
  return e;
}

// What the author heard about one edit: the commit's position, or the refusal.
struct Outcome {
  // 0 stands for "no commit seen". That is unambiguous here because the first commit takes
  // position 1.
  std::uint64_t q = 0;
  std::string reason;
  std::optional<std::uint64_t> by;
  std::string by_name;
};

// Reading drains the author's inbox, so a second call sees only what came since. Numbers are
// counted per author and the last match wins: Y's first read in the fixture brings X's commit with
// n 1 at position 1, then Y's own with n 1 at position 4, and gives 4.
Outcome outcome_of(Joiner& author, std::uint64_t n) {
  Outcome out;
  for (const auto& m : author.read()) {
    if (m.t == "commit" && m.n == n && m.c != 0) out.q = m.q;
    if (m.t == "refuse" && m.n == n) {
      out.reason = edit_text(m, "reason");
      out.by = edit_number(m, "by");
      out.by_name = edit_text(m, "by_name");
    }
  }
  return out;
}

// Key A committed at 3 by X, B deleted, C with a value at 4 and property f at 6, D held by Y,
// E locked.
void build_fixture(Room& room) {
  // The six edits take positions 1 to 6 in this order, and the tests below rely on those numbers.
  // B is created at 1 and deleted at 2 with base 1. C gets its value at 4 and its property f at 6,
  // so its two positions differ.
  struct Step {
    Joiner* by;
    std::uint64_t n;
    std::vector<Op> ops;
  } steps[] = {
      {room.x, 1, {{"B", "c"}}}, {room.x, 2, {{"B", "d", 1}}}, {room.x, 3, {{"A", "s", 0}}},
      {room.y, 1, {{"C", "c"}}}, {room.x, 4, {{"F", "s"}}},    {room.y, 2, {{"C", "p", 0, "f"}}},
  };
  std::uint64_t q = 0;
  for (auto& step : steps) {
    ASSERT_TRUE(step.by->send(edit(step.n, step.ops)).ok());
    ASSERT_EQ(outcome_of(*step.by, step.n).q, ++q);
  }
  // The hold and the lock come after the edits and take no position, so the next commit is still
  // 7.
  ASSERT_TRUE(room.y->send(msg("hold", body({{"keys", texts({"D"})}}))).ok());
  ASSERT_TRUE(room.host.send(msg("lock", body({{"keys", texts({"E"})}}))).ok());
  // Everyone's inbox is emptied, so what a test reads next was caused by the test itself.
  for (auto* j : {&room.host, room.x, room.y, room.v}) j->read();
}

// Each case builds its own room, because a case that commits would move the positions the next one
// counts on. An accepted edit lands at 7; a refused one leaves the sequence at 6.
TEST(LiveEdits, ChecksOnTheFixture) {
  // The first four values index the authors array below and must keep its order. The last has no
  // connection and is handled before that array is used.
  enum Who { host, x, y, viewer, gone };
  struct Case {
    const char* what;
    Who author;
    // C shows which position a base is compared with. Its value is at 4 and its last change at 6,
    // so base 5 is good enough for a delete but stale for a set, and base 3 is stale for the
    // delete too. A property never set counts as 0: base 0 passes and base 1 is refused.
    std::vector<Op> ops;
    const char* reason;  // nullptr: commits at 7
    // Who stands in the way: the last writer or the holder. It stays empty for a lock, a role, or
    // a property nobody has set, and then the refusal must carry neither an id nor a name.
    std::optional<Who> by;
  } cases[] = {
      {"base 0 on a key never committed", x, {{"N", "s", 0}}, nullptr, {}},
      {"the current base", y, {{"A", "s", 3}}, nullptr, {}},
      {"a stale base", y, {{"A", "s", 2}}, "changed", x},
      {"no base", y, {{"A", "s"}}, nullptr, {}},
      {"create on a deleted key", y, {{"B", "c"}}, nullptr, {}},
      {"create on a live key", y, {{"A", "c"}}, "exists", x},
      {"create on a new key", y, {{"N", "c"}}, nullptr, {}},
      {"set on a deleted key", y, {{"B", "s"}}, "deleted", x},
      {"delete on a deleted key", y, {{"B", "d"}}, "deleted", x},
      {"delete compares the value's position", x, {{"C", "d", 5}}, nullptr, {}},
      {"delete before the value's position", x, {{"C", "d", 3}}, "changed", y},
      {"set compares the key's last position", x, {{"C", "s", 5}}, "changed", y},
      {"set at the key's last position", x, {{"C", "s", 6}}, nullptr, {}},
      {"property without f is not compared", x, {{"C", "p", 99}}, nullptr, {}},
      {"property at its own position", x, {{"C", "p", 6, "f"}}, nullptr, {}},
      {"property behind", x, {{"C", "p", 5, "f"}}, "changed", y},
      {"a property never set has position 0", x, {{"C", "p", 0, "g"}}, nullptr, {}},
      {"a property never set, base 1", x, {{"C", "p", 1, "g"}}, "changed", {}},
      {"property on a deleted key", x, {{"B", "p", 0, "f"}}, "deleted", x},
      {"require with guard on another's hold", x, {{"D", "r", 0, {}, true}}, "held", y},
      {"require without guard only checks", x, {{"D", "r", 0}}, nullptr, {}},
      {"require with guard on one's own hold", y, {{"D", "r", 0, {}, true}}, nullptr, {}},
      {"set on another's hold", x, {{"D", "s"}}, "held", y},
      {"delete on another's hold", x, {{"D", "d"}}, "held", y},
      {"create is not checked against holds", x, {{"D", "c"}}, nullptr, {}},
      {"an unknown kind is not checked against holds", x, {{"D", "xyz"}}, nullptr, {}},
      {"an unknown kind compares like a set", x, {{"A", "x", 1}}, "changed", x},
      {"a lock refuses the host", host, {{"E", "p"}}, "locked", {}},
      {"the lock comes before the hold", x, {{"D", "s"}, {"E", "c"}}, "locked", {}},
      {"the first failing operation decides", x, {{"N", "s", 0}, {"A", "c"}, {"D", "s"}}, "held", y},
      {"a viewer may not edit", viewer, {{"N", "s", 0}}, "role", {}},
      {"an author whose record is gone", gone, {{"N", "s", 0}}, "gone", {}},
  };
  for (auto& c : cases) {
    Room room;
    build_fixture(room);
    Joiner* authors[] = {&room.host, room.x, room.y, room.v};
    auto name_of = [](Who who) { return std::string(who == x ? "X" : who == y ? "Y" : ""); };
    // No joiner can send for a client without a record, so the entry is put straight into the
    // queue under id 999 and a tick takes it up. There is no author to ask for an outcome, so the
    // case checks that the sequence stays at 6 and that no commit goes out.
    if (c.author == gone) {
      EditEntry entry;
      entry.c = 999;
      entry.n = 1;
      entry.touched.push_back(*read_op(op_value(c.ops[0])));
      room.w.s().edit_queue.push_back(std::move(entry));
      ASSERT_TRUE(room.w.tick(1).ok());
      EXPECT_EQ(room.w.s().seq, 6u) << c.what;
      EXPECT_TRUE(of_kind(room.host.read(), "commit").empty()) << c.what;
      continue;
    }
    auto& author = *authors[c.author];
    // Number 10 is above the fixture's last numbers, 4 for X and 2 for Y; a number at or below the
    // author's last would be dropped without an answer.
    ASSERT_TRUE(author.send(edit(10, c.ops)).ok());
    auto got = outcome_of(author, 10);
    if (!c.reason) {
      EXPECT_EQ(got.q, 7u) << c.what;
      EXPECT_EQ(got.reason, "") << c.what;
      EXPECT_EQ(room.w.s().seq, 7u) << c.what;
      continue;
    }
    EXPECT_EQ(got.q, 0u) << c.what;
    EXPECT_EQ(got.reason, c.reason) << c.what;
    EXPECT_EQ(room.w.s().seq, 6u) << c.what;
    if (c.by) {
      EXPECT_EQ(got.by, room.id(*authors[*c.by])) << c.what;
      EXPECT_EQ(got.by_name, name_of(*c.by)) << c.what;
    } else {
      EXPECT_EQ(got.by, std::nullopt) << c.what;
      EXPECT_EQ(got.by_name, "") << c.what;
    }
  }
}

// Follows the per-key tables from the fixture through one commit at 7, a delete and a create at 8
// and 9, and a delete of a held key at 10.
TEST(LiveEdits, CommitsAndTheirTables) {
  Room room;
  build_fixture(room);
  auto& s = room.w.s();
  auto x = room.id(*room.x);
  auto y = room.id(*room.y);
  // The entry holds the key's last change of any kind, value_seq the last change of its value.
  // They differ for C alone, where the property edit at 6 moved the first and left the second at
  // 4. B's delete counts as a change of its value.
  struct Key {
    const char* key;
    DocKey entry;
    std::optional<std::uint64_t> value_seq;
  } keys[] = {
      {"A", {3, x, false}, 3},
      {"B", {2, x, true}, 2},
      {"C", {6, y, false}, 4},
      {"F", {5, x, false}, 5},
  };
  // D and E are absent: a hold or a lock makes no entry for a key that was never committed.
  EXPECT_EQ(s.doc_keys.size(), std::size(keys));
  for (auto& k : keys) {
    auto& e = s.doc_keys.at(k.key);
    EXPECT_EQ(e.seq, k.entry.seq) << k.key;
    EXPECT_EQ(e.client, k.entry.client) << k.key;
    EXPECT_EQ(e.deleted, k.entry.deleted) << k.key;
    EXPECT_EQ(s.value_seqs.at(k.key), k.value_seq) << k.key;
  }
  // Properties are stored under the key, a zero byte and the property name. The length 3 must be
  // given, since a string built from the bare literal would end at the zero byte and be just "C".
  ASSERT_EQ(s.props.count(std::string("C\0f", 3)), 1u);
  EXPECT_EQ(s.props.at(std::string("C\0f", 3)).seq, 6u);

  // Every participant gets the same commit, its touched list without bases or guards.
  ASSERT_TRUE(room.x->send(edit(10, {{"C", "p", 6, "f"}, {"C", "p", 0, "g"}, {"A", "r", 3, {}, true}})).ok());
  for (auto* j : {&room.host, room.x, room.y, room.v}) {
    auto commits = of_kind(j->read(), "commit");
    ASSERT_EQ(commits.size(), 1u);
    auto& m = commits[0];
    EXPECT_EQ(m.q, 7u);
    EXPECT_EQ(m.c, x);
    EXPECT_EQ(m.n, 10u);
    EXPECT_EQ(edit_text(m, "label"), "edit 10");
    // The whole body is compared, so a base or guard left in the touched list, or any extra field,
    // would fail the test.
    auto expected = body({{"c", u(x)},
                          {"n", u(10)},
                          {"label", Value("edit 10")},
                          {"ops", Value(ValueArray{})},
                          {"touched", Value(ValueArray{body({{"k", Value("C")}, {"m", Value("p")}, {"f", Value("f")}}),
                                                       body({{"k", Value("C")}, {"m", Value("p")}, {"f", Value("g")}}),
                                                       body({{"k", Value("A")}, {"m", Value("r")}})})}});
    EXPECT_EQ(m.b, expected);
  }
  // Both operations on C share position 7. They move the key's position, while the value stays at
  // 4 because only properties changed.
  EXPECT_EQ(s.doc_keys.at("C").seq, 7u);
  EXPECT_EQ(s.value_seqs.at("C"), 4u);
  EXPECT_EQ(s.doc_keys.at("A").seq, 3u);  // a require changes nothing

  // A delete then a create: the properties go with the create, not before.
  ASSERT_TRUE(room.y->send(edit(10, {{"C", "d"}})).ok());
  EXPECT_EQ(s.props.size(), 2u);
  ASSERT_TRUE(room.y->send(edit(11, {{"C", "c"}})).ok());
  EXPECT_TRUE(s.props.empty());
  EXPECT_FALSE(s.doc_keys.at("C").deleted);

  // A delete releases the hold on its key, whoever holds it, and says so before its commit.
  room.host.read();
  ASSERT_TRUE(room.y->send(edit(12, {{"D", "d"}})).ok());
  auto seen = room.host.read();
  // The inbox was emptied just before, so these two messages are all that the delete caused, and
  // their order can be checked by index.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].t, "holds");
  EXPECT_EQ(seen[0].b, body({{"set", Value(ValueMap{})}, {"clear", texts({"D"})}}));
  EXPECT_EQ(seen[1].t, "commit");
  EXPECT_TRUE(s.holds.empty());
}

// Only a bad k rejects the operation. Other parts of the wrong type count as missing and take
// their defaults.
TEST(LiveEdits, ReadOp) {
  struct Case {
    const char* what;
    Value op;
    // The order here is key, field, base, kind, guard, unlike the order of Op above. The kind is
    // the first character of m and not its first byte: "pq" gives "p", and a two-byte character is
    // kept whole.
    std::optional<EditOp> expected;
  } cases[] = {
      {"no k", body({{"m", Value("s")}}), std::nullopt},
      {"k not text", body({{"k", u(1)}}), std::nullopt},
      {"not a map", Value("k"), std::nullopt},
      {"bare", body({{"k", Value("a")}}), EditOp{"a", {}, {}, "s", false}},
      {"every field", body({{"k", Value("a")}, {"f", Value("w")}, {"r", u(7)}, {"m", Value("pq")}, {"g", Value(true)}}),
       EditOp{"a", "w", 7, "p", true}},
      {"empty m", body({{"k", Value("a")}, {"m", Value("")}}), EditOp{"a", {}, {}, "s", false}},
      {"m of a multi-byte character", body({{"k", Value("a")}, {"m", Value("\xC3\xA9t\xC3\xA9")}}),
       EditOp{"a", {}, {}, "\xC3\xA9", false}},
      {"negative r and non-text f", body({{"k", Value("a")}, {"r", Value::signed_int(-1)}, {"f", u(2)}}),
       EditOp{"a", {}, {}, "s", false}},
      {"g as a positive integer", body({{"k", Value("a")}, {"g", u(2)}}), EditOp{"a", {}, {}, "s", true}},
      {"g as zero", body({{"k", Value("a")}, {"g", u(0)}}), EditOp{"a", {}, {}, "s", false}},
      {"g as a negative integer", body({{"k", Value("a")}, {"g", Value::signed_int(-3)}}),
       EditOp{"a", {}, {}, "s", false}},
      {"g as text", body({{"k", Value("a")}, {"g", Value("yes")}}), EditOp{"a", {}, {}, "s", false}},
  };
  for (auto& c : cases) {
    auto got = read_op(c.op);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->key, c.expected->key) << c.what;
    EXPECT_EQ(got->field, c.expected->field) << c.what;
    EXPECT_EQ(got->base, c.expected->base) << c.what;
    EXPECT_EQ(got->kind, c.expected->kind) << c.what;
    EXPECT_EQ(got->guard, c.expected->guard) << c.what;
  }
}

TEST(LiveEdits, MalformedPartsAndLabels) {
  Room room;
  auto& x = *room.x;
  // 250 characters of 3 bytes make 750 bytes. The label is cut at 200 characters, which is 600
  // bytes; a cut counted in bytes would give another length and could split a character.
  std::string long_label;
  for (int i = 0; i < 250; ++i) long_label += "\xE2\x82\xAC";  // 3 bytes, one character
  // Of the three items the first has no key and the second is not a map, so both are dropped. The
  // third stays and comes out with the default kind s. The edit itself still commits.
  ValueArray touched{body({{"m", Value("s")}}), u(4), body({{"k", Value("K")}})};
  auto e = msg("edit", body({{"label", Value(long_label)}, {"touched", Value(touched)}}));
  e.n = 1;
  ASSERT_TRUE(x.send(e).ok());
  // A label that is a number and a touched list that is text are read as empty, and the edit
  // commits with nothing touched.
  auto e2 = msg("edit", body({{"label", u(3)}, {"touched", Value("no")}}));
  e2.n = 2;
  ASSERT_TRUE(x.send(e2).ok());
  auto commits = of_kind(x.read(), "commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(edit_text(commits[0], "label"), long_label.substr(0, 600));
  EXPECT_EQ(*msg_get(commits[0].b, "touched"), Value(ValueArray{body({{"k", Value("K")}, {"m", Value("s")}})}));
  EXPECT_EQ(*msg_get(commits[0].b, "ops"), Value(ValueArray{}));
  EXPECT_EQ(edit_text(commits[1], "label"), "");
  EXPECT_EQ(*msg_get(commits[1].b, "touched"), Value(ValueArray{}));
}

TEST(LiveEdits, NumbersAdmittedOnlyAboveTheLast) {
  Room room;
  // The second 5 and the 4 are not above the last number admitted. They vanish without a refusal,
  // so a repeated send cannot commit twice.
  for (std::uint64_t n : {5, 5, 4, 6}) ASSERT_TRUE(room.x->send(edit(n, {{"K"}})).ok());
  std::vector<std::uint64_t> committed;
  for (const auto& m : room.x->read()) {
    EXPECT_NE(m.t, "refuse");
    if (m.t == "commit") committed.push_back(m.n);
  }
  EXPECT_EQ(committed, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(room.w.s().clients.at(room.id(*room.x)).last_n, 6u);
}

// The bucket starts full with 100 tokens, so 100 of the 150 edits commit at once and the rest wait
// in the author's list.
TEST(LiveEdits, TheBucketMetersAdmission) {
  Room room;
  for (std::uint64_t n = 1; n <= 150; ++n) ASSERT_TRUE(room.x->send(edit(n, {{"K"}})).ok());
  EXPECT_EQ(room.w.s().seq, 100u);
  // 100 tokens a second: half a second of ticks brings the other 50.
  for (std::uint64_t t = 8; t <= 496; t += 8) {
    // A tick of 8 ms brings 0.8 of a token, so the fractions have to add up from tick to tick. At
    // 496 ms that makes 49.6 tokens, one edit short of the 50 waiting; the lower bound allows a
    // lag of one tick.
    ASSERT_TRUE(room.w.tick(t).ok());
    EXPECT_LT(room.w.s().seq, 150u) << t;
    EXPECT_GE(room.w.s().seq, 100 + (t - 8) / 10) << t;
  }
  ASSERT_TRUE(room.w.tick(512).ok());
  EXPECT_EQ(room.w.s().seq, 150u);
  // A long pause fills the bucket to 100, never more.
  ASSERT_TRUE(room.w.tick_heard(60000, {room.x}).ok());
  // A minute would bring 6000 tokens without the limit, and all 150 edits would commit. With it
  // 100 pass, from 150 to 250.
  for (std::uint64_t n = 151; n <= 300; ++n) ASSERT_TRUE(room.x->send(edit(n, {{"K"}})).ok());
  EXPECT_EQ(room.w.s().seq, 250u);
}

TEST(LiveEdits, FloodWarnsOnceUntilTheQueueFalls) {
  Room room;
  auto& x = *room.x;
  // Counting also empties the inbox, so each call reports the warnings since the last read.
  auto warns = [&] { return of_kind(x.read(), "warn").size(); };
  std::uint64_t n = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(x.send(edit(++n, {{"K"}})).ok());
  };
  send(300);
  EXPECT_EQ(warns(), 0u);  // 100 admitted, 200 waiting
  // The 301st edit makes 201 waiting, the first count above 200, and that one gives the warning.
  send(1);
  auto first = of_kind(x.read(), "warn");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].b, body({{"reason", Value("flood")}}));
  send(50);
  EXPECT_EQ(warns(), 0u);
  // Each step ticks first, which admits up to 100 edits, and then sends more. 251 are waiting
  // before the first step. In the third, 11 are left and 190 more make 201, which warns again; the
  // last 100 go on top of that without a second warning.
  struct Step {
    std::uint64_t at;
    int more;
    std::size_t warned;  // warnings the new edits gave
  } steps[] = {
      {1000, 60, 0},   // 151 left: still warned, 211 after
      {2000, 0, 0},    // 111 left: still warned
      {3000, 190, 1},  // 11 left re-arms; past 200 again warns
      {3001, 100, 0},
  };
  for (auto& step : steps) {
    ASSERT_TRUE(room.w.tick(step.at).ok());
    send(step.more);
    EXPECT_EQ(warns(), step.warned) << step.at;
  }
}

TEST(LiveEdits, TheThousandAndFirstRemovesForFlood) {
  Room room;
  auto& x = *room.x;
  auto xid = room.id(x);
  // 100 of these are admitted and 1000 wait, which is still allowed. The next edit would be the
  // 1001st waiting.
  for (std::uint64_t n = 1; n <= 1100; ++n) ASSERT_TRUE(x.send(edit(n, {{"K"}})).ok());
  EXPECT_FALSE(x.closed());
  x.read();
  room.y->read();
  ASSERT_TRUE(x.send(edit(1101, {{"K"}})).ok());
  auto last = x.read();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().t, "removed");
  EXPECT_EQ(last.back().b, body({{"reason", Value("flood")}}));
  EXPECT_EQ(x.closed(), "removed");
  // The record stays in the table as away, but its token is emptied.
  auto& client = room.w.s().clients.at(xid);
  EXPECT_EQ(client.state, ClientState::away);
  EXPECT_TRUE(client.token.empty());
  // The thousand edits it still had waiting go with it: no tick admits them.
  const auto seq = room.w.s().seq;
  EXPECT_TRUE(client.edits.empty());
  ASSERT_TRUE(room.w.tick_heard(20000, {room.y, &room.host}).ok());
  EXPECT_EQ(room.w.s().seq, seq);
  // Everybody still connected moves to new frame keys (a frame on the old ones would not open).
  auto heard = room.y->read();
  ASSERT_FALSE(of_kind(heard, "rekey").empty());
  // The commit of this edit shows that Y's frames open under the new keys.
  ASSERT_TRUE(room.y->send(edit(1, {{"N"}})).ok());
  EXPECT_EQ(outcome_of(*room.y, 1).q, room.w.s().seq);
}

TEST(LiveEdits, OnlyTheFirst100000OperationsCount) {
  Room room;
  ASSERT_TRUE(room.host.send(msg("lock", body({{"keys", texts({"E"})}}))).ok());
  ValueArray touched;
  for (int i = 0; i < 100000; ++i) touched.push_back(body({{"k", Value("k")}}));
  // E is locked, so this operation would get the whole edit refused if it were looked at. It is
  // number 100001, so the edit commits and the commit lists the first 100000.
  touched.push_back(body({{"k", Value("E")}}));
  auto e = msg("edit", body({{"touched", Value(touched)}}));
  e.n = 1;
  ASSERT_TRUE(room.x->send(e).ok());
  auto commits = of_kind(room.x->read(), "commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(msg_get(commits[0].b, "touched")->as_array().size(), 100000u);
}

// --- a session without a driver, for edits too large to carry through frames many times ---

struct BareSession {
  explicit BareSession(LiveServerConfig config = open_config()) : random(5) {
    s = std::move(*new_live_session(config, random));
  }
  // An open session takes a hello that has just a role, so these tests need neither pairing nor a
  // token.
  static LiveServerConfig open_config() {
    LiveServerConfig c;
    c.open = true;
    return c;
  }
  // The caller picks the connection number; the session gives out the client id, which is looked
  // up through the connection after the hello.
  ClientId join(ConnId conn, std::string role) {
    add_conn(s, conn, "local", true, now);
    EXPECT_TRUE(session_handle_message(s, conn, msg("hello", hello_body(role)), now).ok());
    return find_conn(s, conn)->client;
  }
  Actions send(ConnId conn, Envelope e) { return session_handle_message(s, conn, std::move(e), now).value(); }

  SeededRandom random;
  LiveSession s;
  // No test moves this clock, so the bucket is not refilled. The tests send far fewer than 100
  // edits per client and stay within the full bucket.
  std::uint64_t now = 0;
};

// A Send holds either a message or an encoded frame, and the frame is decoded to get its type.
// Sends and closes keep their order, so a test can check that a message goes out before its
// connection closes.
std::vector<std::pair<ConnId, std::string>> sent(const Actions& actions) {
  std::vector<std::pair<ConnId, std::string>> out;
  for (const auto& a : actions) {
    if (auto* send = std::get_if<Send>(&a)) {
      out.emplace_back(send->conn, send->message ? send->message->t : decode_envelope(*send->frame)->t);
    }
    if (auto* close = std::get_if<Close>(&a)) out.emplace_back(close->conn, "close " + close->reason);
  }
  return out;
}

Value payload(std::size_t mib) { return Value(Bytes(mib << 20, 0x5A)); }

// The replica is there to keep edits pending: without a validator they would commit at once and
// nothing would add up.
TEST(LiveEdits, PendingEditsAreBounded) {
  BareSession b;
  b.join(1, "host");
  b.join(2, "replica");
  auto x = b.join(3, "editor");
  // The first pending edit goes whatever its size; the next one past 64 MiB floods.
  auto first = b.send(3, edit(1, {{"K"}}, payload(40)));
  EXPECT_TRUE(b.s.validating.has_value());
  EXPECT_EQ(b.s.clients.at(x).state, ClientState::in);
  // 40 MiB are still with the validator, and 30 more make 70, over the limit of 64.
  auto second = b.send(3, edit(2, {{"K"}}, payload(30)));
  using Sent = std::vector<std::pair<ConnId, std::string>>;
  auto said = sent(second);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], (Sent::value_type{3, "removed"}));
  EXPECT_EQ(said[1], (Sent::value_type{3, "close removed"}));
  EXPECT_EQ(b.s.clients.at(x).state, ClientState::away);
  // One edit of 70 MiB from the host window is no flood.
  auto host = b.s.conns.at(1).client;
  // This edit is over 64 MiB by itself but is the first one pending for its client, so it is taken
  // and counted.
  b.send(1, edit(1, {{"H"}}, payload(70)));
  EXPECT_EQ(b.s.clients.at(host).state, ClientState::in);
  EXPECT_EQ(b.s.clients.at(host).pending_edits, 1u);

  // The count: 10,000 pending edits are the most.
  BareSession c;
  c.join(1, "host");
  c.join(2, "replica");
  auto y = c.join(3, "editor");
  // The counter is set by hand because the bucket would let through just 100 edits at this fixed
  // time. The next edit reaches the limit and is accepted; the one after it goes past.
  c.s.clients.at(y).pending_edits = pending_edits_max - 1;
  c.send(3, edit(1, {{"K"}}));
  EXPECT_EQ(c.s.clients.at(y).state, ClientState::in);
  auto over = sent(c.send(3, edit(2, {{"K"}})));
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(over[0], (std::pair<ConnId, std::string>{3, "removed"}));
}

TEST(LiveEdits, TheLogKeepsItsCapAndItsBudget) {
  auto config = BareSession::open_config();
  config.log_cap = 3;
  BareSession b(config);
  b.join(1, "host");
  // Five commits with a cap of 3 leave positions 3, 4 and 5.
  for (std::uint64_t n = 1; n <= 5; ++n) b.send(1, edit(n, {{"K"}}));
  ASSERT_EQ(b.s.log.size(), 3u);
  EXPECT_EQ(b.s.log.front().q, 3u);
  EXPECT_EQ(b.s.log.back().q, 5u);

  // Past 128 MiB the oldest go, whatever the cap; the newest stays however large.
  BareSession big;
  big.join(1, "host");
  // Three payloads of 45 MiB make 135, over 128, so position 1 goes and about 90 MiB remain.
  for (std::uint64_t n = 1; n <= 3; ++n) big.send(1, edit(n, {{"K"}}, payload(45)));
  ASSERT_EQ(big.s.log.size(), 2u);
  EXPECT_EQ(big.s.log.front().q, 2u);
  big.send(1, edit(4, {{"K"}}, payload(130)));
  ASSERT_EQ(big.s.log.size(), 1u);
  EXPECT_EQ(big.s.log.front().q, 4u);
  // The 130 MiB entry was kept only as the newest. Once a small edit follows, it is the oldest and
  // over the budget, so it goes.
  big.send(1, edit(5, {{"K"}}));
  ASSERT_EQ(big.s.log.size(), 1u);
  EXPECT_EQ(big.s.log.front().q, 5u);
}

// --- the validating replica ---

TEST(LiveEdits, TheValidatorDecidesOneAtATime) {
  Room room(true);
  auto& x = *room.x;
  auto& r = *room.r;
  auto xid = room.id(x);
  for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(x.send(edit(n, {{"K"}})).ok());
  auto shown = of_kind(r.read(), "validate");
  ASSERT_EQ(shown.size(), 1u);
  // The position shown is the one the edit would take if it were accepted, not one already given.
  EXPECT_EQ(shown[0].q, 1u);
  EXPECT_EQ(shown[0].b, body({{"c", u(xid)}, {"n", u(1)}, {"label", Value("edit 1")}, {"ops", Value(ValueArray{})}}));
  EXPECT_TRUE(of_kind(x.read(), "commit").empty());

  std::string long_reason;
  for (int i = 0; i < 300; ++i) long_reason += "\xC3\xA9";
  // An answer that does not name the edit being validated refuses that edit as invalid, even with
  // ok true. The ok has to be a real true: the integer 1 counts as no. The long reason is 600
  // bytes and is cut to 200 characters, 400 bytes.
  struct Answer {
    const char* what;
    Value body;
    std::uint64_t n;                    // the edit it decides
    std::optional<std::string> reason;  // none: committed
  } answers[] = {
      {"ok", body({{"n", u(1)}, {"c", u(xid)}, {"ok", Value(true)}}), 1, std::nullopt},
      {"another edit's number", body({{"n", u(9)}, {"c", u(xid)}, {"ok", Value(true)}}), 2, "invalid"},
      {"a reason of 300 characters",
       body({{"n", u(3)}, {"c", u(xid)}, {"ok", Value(false)}, {"reason", Value(long_reason)}}), 3,
       long_reason.substr(0, 400)},
      {"not ok without a reason", body({{"n", u(4)}, {"c", u(xid)}, {"ok", u(1)}}), 4, "invalid"},
  };
  for (auto& a : answers) {
    ASSERT_TRUE(r.send(msg("valid", a.body)).ok());
    auto got = outcome_of(x, a.n);
    if (!a.reason) {
      EXPECT_NE(got.q, 0u) << a.what;
    } else {
      EXPECT_EQ(got.reason, *a.reason) << a.what;
    }
    EXPECT_EQ(got.by, std::nullopt) << a.what;
    auto next = of_kind(r.read(), "validate");
    ASSERT_EQ(next.size(), 1u) << a.what;
    EXPECT_EQ(edit_number(next[0], "n"), a.n + 1) << a.what;
    // Refusals use up no position. Edit 1 commits at 1 and edits 2 to 4 are refused, so edits 3, 4
    // and 5 are in turn shown with position 2.
    EXPECT_EQ(next[0].q, room.w.s().seq + 1) << a.what;
  }
  // The validator leaves: its edit goes back to the queue and commits unvalidated.
  ASSERT_TRUE(r.send(msg("bye")).ok());
  EXPECT_NE(outcome_of(x, 5).q, 0u);
  EXPECT_FALSE(room.w.s().validator.has_value());
}

TEST(LiveEdits, ARemovedMembersEditsAreNeverDecided) {
  Room room(true);
  auto& x = *room.x;
  auto& y = *room.y;
  auto& r = *room.r;
  const auto xid = room.id(x);
  // Edit 1 is with the validator, 2 to 100 wait in the queue, 101 to 150 in X's own list; then
  // one edit of Y's queues behind them.
  for (std::uint64_t n = 1; n <= 150; ++n) ASSERT_TRUE(x.send(edit(n, {{"K"}})).ok());
  ASSERT_TRUE(y.send(edit(1, {{"N"}})).ok());
  ASSERT_EQ(of_kind(r.read(), "validate").size(), 1u);
  ASSERT_TRUE(room.host.send(msg("remove", body({{"c", u(xid)}}))).ok());
  EXPECT_TRUE(room.w.s().clients.at(xid).edits.empty());
  // The validator's yes for the removed member's edit decides nothing; Y's edit is shown next.
  ASSERT_TRUE(r.send(msg("valid", body({{"n", u(1)}, {"c", u(xid)}, {"ok", Value(true)}}))).ok());
  auto next = of_kind(r.read(), "validate");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(edit_number(next[0], "c"), room.id(y));
  ASSERT_TRUE(r.send(msg("valid", body({{"n", u(1)}, {"c", u(room.id(y))}, {"ok", Value(true)}}))).ok());
  // By this time X's bucket would have refilled, so edits left in its list or in the queue would
  // commit here. The sequence stays at 1, which is Y's edit.
  ASSERT_TRUE(room.w.tick_heard(20000, {&y, &r, &room.host}).ok());
  EXPECT_EQ(room.w.s().seq, 1u);
  for (const auto& commit : of_kind(y.read(), "commit")) EXPECT_NE(commit.c, xid);
  // An edit of the removed member met later (put back in the queue by any road) is refused.
  EditEntry late;
  late.c = xid;
  late.n = 151;
  room.w.s().edit_queue.push_back(std::move(late));
  ASSERT_TRUE(room.w.tick_heard(20008, {&y, &r, &room.host}).ok());
  EXPECT_EQ(room.w.s().seq, 1u);
  // X's record still exists, unlike the unknown id in the fixture cases, so the refusal is kept
  // there although X is not connected.
  EXPECT_EQ(room.w.s().clients.at(xid).refusals.back().body, body({{"n", u(151)}, {"reason", Value("gone")}}));
}

TEST(LiveEdits, AnAcceptedEditIsCheckedAgainAtItsCommit) {
  Room room(true);
  auto& x = *room.x;
  auto xid = room.id(x);
  struct Case {
    const char* what;
    Joiner* claimer;
    const char* kind;
    const char* reason;
    std::optional<ClientId> by;
  } cases[] = {
      {"locked while validated", &room.host, "lock", "locked", std::nullopt},
      {"held by another while validated", room.y, "hold", "held", room.id(*room.y)},
  };
  std::uint64_t n = 0;
  for (auto& c : cases) {
    // Each case takes a new key, K1 and then K2, so the lock left by the first cannot decide the
    // second.
    auto key = "K" + std::to_string(++n);
    ASSERT_TRUE(x.send(edit(n, {{key}})).ok());
    // The edit must be with the validator before the claim is made. That shows it passed the first
    // check, so the refusal later comes from the second one, after the validator said yes.
    ASSERT_EQ(of_kind(room.r->read(), "validate").size(), 1u) << c.what;
    ASSERT_TRUE(c.claimer->send(msg(c.kind, body({{"keys", texts({key})}}))).ok());
    ASSERT_TRUE(room.r->send(msg("valid", body({{"n", u(n)}, {"c", u(xid)}, {"ok", Value(true)}}))).ok());
    auto got = outcome_of(x, n);
    EXPECT_EQ(got.q, 0u) << c.what;
    EXPECT_EQ(got.reason, c.reason) << c.what;
    EXPECT_EQ(got.by, c.by) << c.what;
  }
}

TEST(LiveEdits, ASilentValidatorIsDropped) {
  Room room(true);
  auto& x = *room.x;
  auto& r = *room.r;
  ASSERT_TRUE(x.send(edit(1, {{"K"}})).ok());
  // The limit is ten seconds from when the edit was shown: at 9999 it still waits, at 10000 it
  // commits without an answer. The replica loses its part as validator but keeps its connection.
  ASSERT_TRUE(room.w.tick_heard(9999, {&r, &x}).ok());
  EXPECT_EQ(outcome_of(x, 1).q, 0u);
  ASSERT_TRUE(room.w.tick_heard(10000, {&r, &x}).ok());
  EXPECT_EQ(outcome_of(x, 1).q, 1u);
  EXPECT_FALSE(r.closed());
  // Its late answer decides nothing, and the next edit is not shown to it.
  ASSERT_TRUE(r.send(msg("valid", body({{"n", u(1)}, {"c", u(room.id(x))}, {"ok", Value(false)}}))).ok());
  EXPECT_TRUE(of_kind(x.read(), "refuse").empty());
  r.read();
  ASSERT_TRUE(x.send(edit(2, {{"K"}})).ok());
  // With no validator left the edit commits at once, at position 2.
  EXPECT_EQ(outcome_of(x, 2).q, 2u);
  EXPECT_TRUE(of_kind(r.read(), "validate").empty());
}

TEST(LiveEdits, OnlyTheCurrentValidatorsAnswerCounts) {
  Room room(true);
  auto& x = *room.x;
  auto& first = *room.r;
  auto xid = room.id(x);
  ASSERT_TRUE(x.send(edit(1, {{"K"}})).ok());
  ASSERT_EQ(of_kind(first.read(), "validate").size(), 1u);
  // A later replica takes over, and the edit is shown to it instead.
  auto& second = room.w.connect();
  ASSERT_TRUE(second.send(msg("hello", hello_body("replica", {{"token", Value("t0k")}}))).ok());
  ASSERT_EQ(of_kind(second.read(), "validate").size(), 1u);
  // Both replicas send the same body, so what decides is the connection it comes from.
  auto ok = body({{"n", u(1)}, {"c", u(xid)}, {"ok", Value(true)}});
  ASSERT_TRUE(first.send(msg("valid", ok)).ok());
  EXPECT_EQ(outcome_of(x, 1).q, 0u);
  ASSERT_TRUE(second.send(msg("valid", ok)).ok());
  EXPECT_EQ(outcome_of(x, 1).q, 1u);
}

TEST(LiveEdits, SaveMarksAPosition) {
  Room room;
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(room.x->send(edit(n, {{"K"}})).ok());
  std::string long_hash(250, 'h');
  // A position above the last commit, a missing one and one that is not a number all become 3, the
  // current position. A lower one is kept, even below the one saved before. The hash is cut to 200
  // characters, and "at" is passed on as it came, whatever its type.
  struct Case {
    const char* what;
    Value body;
    Value saved;
  } cases[] = {
      {"q above seq", body({{"q", u(9)}, {"hash", Value("ab")}, {"at", u(77)}}),
       body({{"q", u(3)}, {"hash", Value("ab")}, {"at", u(77)}})},
      {"q below", body({{"q", u(2)}, {"hash", Value("cd")}}),
       body({{"q", u(2)}, {"hash", Value("cd")}, {"at", Value()}})},
      {"nothing", body({}), body({{"q", u(3)}, {"hash", Value("")}, {"at", Value()}})},
      {"a long hash and a text q", body({{"q", Value("1")}, {"hash", Value(long_hash)}, {"at", texts({"t"})}}),
       body({{"q", u(3)}, {"hash", Value(long_hash.substr(0, 200))}, {"at", texts({"t"})}})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(room.host.send(msg("save", c.body)).ok());
    for (auto* j : {&room.host, room.x, room.v}) {
      auto saved = of_kind(j->read(), "saved");
      ASSERT_EQ(saved.size(), 1u) << c.what;
      EXPECT_EQ(saved[0].b, c.saved) << c.what;
    }
  }
  // An editor's save is ignored. Had it counted, the saved position would have gone from 3 to 1.
  ASSERT_TRUE(room.x->send(msg("save", body({{"q", u(1)}}))).ok());
  EXPECT_TRUE(of_kind(room.x->read(), "saved").empty());
  EXPECT_EQ(room.w.s().saved_q, 3u);
}

}  // namespace
}  // namespace kl::live::test
