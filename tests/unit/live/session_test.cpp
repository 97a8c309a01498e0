// The host side of a live session through its driver: pairing on the real crypto, hello and
// admission, host control, holds and locks, assistants, departure and the tick.
#include <gtest/gtest.h>

#include <functional>

#include "live/crypto/labels.hpp"
#include "live/live_test_util.hpp"
#include "live/session_world.hpp"

namespace kl::live::test {
namespace {

// An absent or non-text field reads as "", so a comparison with an expected text fails instead of
// dereferencing an empty optional. The price is that "" cannot tell a missing field from an empty
// one.
std::string str(const Envelope& e, std::string_view name) { return std::string(msg_get_str(e.b, name).value_or("")); }
// UINT64_MAX stands for "no such number" here, so do not compare this result with UINT64_MAX
// itself: a missing field would pass.
std::uint64_t num(const Envelope& e, std::string_view name) { return msg_get_u64(e.b, name).value_or(UINT64_MAX); }

// Order and repeats are kept, so comparing the result with a Kinds list also proves that no
// further message came in between or after.
std::vector<std::string> kinds(const std::vector<Envelope>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.t);
  return out;
}

using Kinds = std::vector<std::string>;

// A host window and an editor it approved.
struct Admitted {
  // The host's first read empties its queue of the "join" request, and the last two reads take
  // what the approval caused. A test therefore starts with nothing unread on either side, while
  // kept() and all still hold the earlier messages such as "welcome". The check is an EXPECT
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  explicit Admitted(World& w) : host(w.host()) {
    code = w.invite(host);
    editor = &w.join(code);
    host.read();
    EXPECT_TRUE(host.send(msg("approve", body({{"c", u(w.client_of(*editor))}}))).ok());
    editor->read();
    host.read();
  }
  // A reference to a joiner obtained from the World, so the World has to be declared before the
  // Admitted and outlive it.
  Joiner& host;
  std::string code;
  // Set in the constructor body, because joining needs the code that the host's invite yields
  // first. Not null once construction is done.
  Joiner* editor = nullptr;
};

// --- the model ---

TEST(LiveSessionModel, NewSessionAndNames) {
  World w;
  EXPECT_EQ(w.s().id.size(), 16u);
  EXPECT_EQ(w.s().id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w.s().next_client, 1u);
  EXPECT_EQ(w.s().people_limit, 20u);
  struct {
    ClientId id;
    const char* prefix;
  } prefixes[] = {{0, "a"}, {1, "b"}, {22, "z"}, {23, "ba"}, {529, "baa"}};
  // The ids count in base 23, with "a" as the digit 0 and "z" as the digit 22. So 23 is 1*23 + 0,
  // "ba", and 529 is 1*23*23 + 0 + 0, "baa".
  for (auto p : prefixes) EXPECT_EQ(client_prefix(p.id), p.prefix) << p.id;
  struct {
    Value v;
    std::optional<LiveRole> role;
  } roles[] = {{Value("Host"), std::nullopt},
               {Value("editors"), std::nullopt},
               {u(1), std::nullopt},
               {Value("edit"), LiveRole::editor},
               {Value("editor"), LiveRole::editor},
               {Value("view"), LiveRole::viewer},
               {Value("replica"), LiveRole::replica},
               {Value("assistant"), LiveRole::assistant}};
  // Whole words are matched: "edit" and "editor" both give the editor, yet "editors" gives
  // nothing, which a prefix match would get wrong. A value that is not text gives no role either.
  for (auto& r : roles) EXPECT_EQ(parse_role(r.v.ref()), r.role);
}

// The host is connected before the source is broken, so the failure seen is the invite's own. It
// comes back as the status of the send, and creating a session from a broken source reports the
// same error.
TEST(LiveSessionModel, RandomnessLostEndsTheOperation) {
  World w;
  auto& host = w.host();
  w.random.broken = true;
  auto status = host.send(msg("invite"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "os randomness");
  SeededRandom broken(1);
  broken.broken = true;
  EXPECT_EQ(new_live_session({}, broken).error(), "os randomness");
}

// --- dispatch ---

TEST(LiveSessionDispatch, BeforePairing) {
  // Each row sends one first message on an unpaired connection. With a token configured, a hello
  // carrying it stands in for the pairing. "limit" has as many letters as "hello", so a check by
  // length alone would let that row through.
  struct Case {
    const char* what;
    std::string token;
    Envelope first;
    const char* closed;  // nullptr: stays
  } cases[] = {
      {"hello without a token configured", "", msg("hello", hello_body("editor")), "handshake expected"},
      {"hello with the configured token", "t0k", msg("hello", hello_body("editor", {{"token", Value("t0k")}})),
       nullptr},
      {"hello with a wrong token", "t0k", msg("hello", hello_body("editor", {{"token", Value("nope")}})),
       "handshake expected"},
      {"a 5-byte kind with a token configured", "t0k", msg("limit", body({{"token", Value("t0k")}})),
       "handshake expected"},
      {"pake with a token configured", "t0k", msg("pake", body({{"kid", Value("ZZ")}})), "unknown code"},
  };
  for (auto& c : cases) {
    auto config = World::starter_config();
    config.token = c.token;
    World w(config);
    auto& j = w.connect();
    ASSERT_TRUE(j.send(c.first).ok());
    j.read();
    if (c.closed) {
      EXPECT_EQ(j.closed(), c.closed) << c.what;
      // The closing also has to take the connection out of the session's state, not just tell the
      // other end.
      EXPECT_EQ(find_conn(w.s(), j.conn()), nullptr) << c.what;
    } else {
      EXPECT_FALSE(j.closed()) << c.what;
      // Admission by token leaves the connection without frame keys: the hello was taken, the
      // person waits for the host, and messages go on in the clear.
      EXPECT_FALSE(j.sealed()) << c.what;
      EXPECT_EQ(kinds(j.all), Kinds{"waiting"}) << c.what;
    }
  }
}

TEST(LiveSessionDispatch, RolesGateKinds) {
  World w;
  Admitted a(w);
  auto& editor = *a.editor;
  // One body serves the whole list, since "keys" is what "lock" needs and the other kinds are
  // refused before their fields matter. A refused kind is dropped in silence: the send succeeds,
  // the editor stays connected and neither side hears anything.
  for (const char* kind : {"lock", "save", "invite", "end", "snap", "limit", "approve"}) {
    ASSERT_TRUE(editor.send(msg(kind, body({{"keys", texts({"k"})}}))).ok());
    EXPECT_TRUE(editor.read().empty()) << kind;
    EXPECT_TRUE(a.host.read().empty()) << kind;
  }
  // Silence alone would not show that "end" and "lock" had no effect, so the state they would have
  // changed is looked at as well.
  EXPECT_FALSE(w.s().ended);
  EXPECT_TRUE(w.s().locks.empty());
  // The host's "valid" is ignored too.
  ASSERT_TRUE(a.host.send(msg("valid")).ok());
  EXPECT_TRUE(a.host.read().empty());
}

TEST(LiveSessionDispatch, PairedButNoHello) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  auto& j = w.connect();
  ASSERT_TRUE(j.pair_code(code));
  // Pairing proves knowledge of the code but admits nobody. Until a hello makes the connection a
  // client, another kind of message closes it.
  ASSERT_TRUE(j.send(msg("edit")).ok());
  j.read();
  EXPECT_EQ(j.closed(), "hello expected");
}

TEST(LiveSessionDispatch, EndThenEveryMessageEnded) {
  World w;
  Admitted a(w);
  // This connection has neither paired nor said hello when the session ends. It has no client
  // record, so it shows that the end goes through the connections and not just through the
  // clients.
  auto& stranger = w.connect();
  ASSERT_TRUE(a.host.send(msg("end")).ok());
  a.editor->read();
  // The message with the reason has to come before the closing, or the editor would learn no more
  // than "ended".
  EXPECT_EQ(kinds(a.editor->all).back(), "end");
  EXPECT_EQ(str(a.editor->all.back(), "reason"), "host-ended");
  EXPECT_EQ(a.editor->closed(), "ended");
  stranger.read();
  EXPECT_EQ(stranger.closed(), "ended");
  EXPECT_TRUE(w.s().conns.empty());
  EXPECT_TRUE(w.s().keys.empty());
  // The ended session still answers a newcomer: even a ping, which needs no role elsewhere, is met
  // by closing with the same word.
  auto& late = w.connect();
  ASSERT_TRUE(late.send(msg("ping")).ok());
  late.read();
  EXPECT_EQ(late.closed(), "ended");
}

// --- pairing ---

// A code burned by wrong tries is replaced, and the replacement burned in turn is replaced
// again: the host window hears of each, so it shows the code that works and sees why the
// codes churn.
TEST(LiveSessionPairing, WrongCodesBurnAndReplace) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  for (int burn = 0; burn < 2; ++burn) {
    // Parsed anew in each round, because the code variable is replaced at the round's end by the
    // one the host was told of.
    const auto c = *parse_code(code);
    for (int i = 0; i < 3; ++i) {
      // Tries as far apart as the code's own pace allows.
      w.now = (3 * burn + i) * key_start_every;
      auto& j = w.connect();
      // The secret is right; the try is spoiled by pake_finish(false), which makes the
      // confirmation wrong. That is the point where a wrong code shows.
      ASSERT_TRUE(j.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag)) << burn;
      EXPECT_FALSE(j.pake_finish(false));
      EXPECT_EQ(j.closed(), "wrong code");
    }
    auto told = host.read();
    ASSERT_EQ(kinds(told), (Kinds{"code-gone", "code"})) << burn;
    EXPECT_EQ(str(told[0], "kid"), c.tag) << burn;
    EXPECT_EQ(str(told[0], "reason"), "wrong-tries") << burn;
    EXPECT_EQ(str(told[1], "reason"), "wrong-tries") << burn;
    EXPECT_EQ(str(told[1], "replaces"), c.tag) << burn;
    // The replacement inherits the end of the code it replaces. The first burn comes at 2 * 5000 =
    // 10000 ms, and a fresh default lifetime would give 610000; the expected 600000 is the first
    // code's own end, and stays so after the second burn at 25000 ms.
    EXPECT_EQ(num(told[1], "expires"), 600000u) << burn;
    EXPECT_EQ(find_key(w.s(), c.tag), nullptr) << burn;
    code = str(told[1], "code");
    EXPECT_EQ(parse_code(code)->tag, str(told[1], "tag")) << burn;
    EXPECT_NE(find_key(w.s(), str(told[1], "tag")), nullptr) << burn;
  }
  EXPECT_TRUE(w.connect().pair_code(code)) << "the last replacement pairs";
}

TEST(LiveSessionPairing, SuccessResetsTries) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  auto c = *parse_code(code);
  // An ASSERT inside this lambda leaves the lambda and not the test, so the checks after the calls
  // still run. The clock moves one step of the code's pace before each try, or the pace and not
  // the count would refuse it.
  auto wrong = [&] {
    w.now += key_start_every;
    auto& j = w.connect();
    ASSERT_TRUE(j.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
    j.pake_finish(false);
  };
  wrong();
  wrong();
  w.now += key_start_every;
  ASSERT_TRUE(w.connect().pair_code(code));
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 0u);
  // Two wrong tries, a success and two more make four wrong ones in total. The code burns at
  // three, so it survives here just because the success set the count back to 0.
  wrong();
  wrong();
  EXPECT_NE(find_key(w.s(), c.tag), nullptr);
}

TEST(LiveSessionPairing, FirstHalfRefusals) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host, body({{"ttl", u(10000)}}));
  auto c = *parse_code(code);
  // A joiner's message with the host's side byte.
  auto& b_side = w.connect();
  // The first of the 33 bytes names the side that made the message: a joiner sends 'A', and 'B' is
  // the host's. Accepting 'B' from a joiner would let it play back the host's own kind of message.
  Bytes b_message(33, 7);
  b_message[0] = 'B';
  ASSERT_TRUE(b_side.send(msg("pake", body({{"kid", Value(c.tag)}, {"m", Value(b_message)}}))).ok());
  b_side.read();
  EXPECT_EQ(b_side.closed(), "bad handshake");
  // Expired 1 ms ago: unknown, no try counted.
  w.now = 10000;
  // The invite was made at time 0 with a ttl of 10000, so its end is 10000, and at that very
  // millisecond it is already refused. No tick has run, so the key is still in the table and its
  // try count can be read.
  auto& late = w.connect();
  EXPECT_FALSE(late.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  EXPECT_EQ(late.closed(), "unknown code");
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 0u);
}

// A first "pake" from an address whose pairing starts are spent is closed "unknown code"
// before its kid is looked at, and counts no try. Each row: when, from where, whether the
// exchange looked at the message ("bad handshake" for the malformed one sent).
TEST(LiveSessionPairing, PairingStartsArePacedPerAddress) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  auto c = *parse_code(code);
  Bytes malformed(33, 0);
  malformed[0] = 'A';
  // The message has the right side byte and an unusable rest. "bad handshake" thus shows that the
  // server read it, and "unknown code" that the pace stopped it earlier. Dereferencing closed()
  // relies on each such start ending the connection.
  auto start = [&](const std::string& source) {
    auto& j = w.connect("lan", false, source);
    EXPECT_TRUE(j.send(msg("pake", body({{"kid", Value(c.tag)}, {"m", Value(malformed)}}))).ok());
    j.read();
    return *j.closed();
  };
  struct Row {
    std::uint64_t at;
    const char* source;
    const char* closed;
  } rows[] = {
      {0, "10.0.0.5", "bad handshake"},    {0, "10.0.0.5", "bad handshake"},
      {0, "10.0.0.5", "bad handshake"},    {0, "10.0.0.5", "unknown code"},      // the fourth at once
      {0, "10.0.0.6", "bad handshake"},                                          // another address
      {1999, "10.0.0.5", "unknown code"},  {2000, "10.0.0.5", "bad handshake"},  // one every 2 s
      {2000, "10.0.0.5", "unknown code"},  {8000, "10.0.0.5", "bad handshake"},  // refilled to 3
      {8000, "10.0.0.5", "bad handshake"}, {8000, "10.0.0.5", "bad handshake"},
      {8000, "10.0.0.5", "unknown code"},  {8000, "", "bad handshake"},  // no address: not paced
  };
  for (const auto& r : rows) {
    w.now = r.at;
    EXPECT_EQ(start(r.source), r.closed) << r.at << " " << r.source;
  }
  // An address quiet for minutes after spending its starts has saved the burst again, and no
  // more than the burst.
  for (std::uint64_t at : {std::uint64_t(8000), std::uint64_t(8000 + 300000)}) {
    // In 300000 ms the pace of one start per 2000 ms would earn 150, so an uncapped credit would
    // show at the first start past the burst.
    w.now = at;
    for (std::uint64_t i = 0; i < pairing_starts_burst; ++i)
      EXPECT_EQ(start("10.0.0.8"), "bad handshake") << at << ", start " << i;
    EXPECT_EQ(start("10.0.0.8"), "unknown code") << at << ": past the burst";
  }
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 0u);

  // A scan of ten tags a second from one address looks at fewer than 1,000 in a code's whole
  // default life of 600 s: a thousand tries take longer than the code lives.
  const std::uint64_t scan_from = 310000;
  w.now = scan_from;
  // A new code is needed: the first one, made at 0, ends at 600000, in the middle of this scan,
  // which runs from 310000 to 910000.
  c = *parse_code(w.invite(host));
  std::size_t looked_at = 0;
  for (std::uint64_t t = scan_from; t < scan_from + invite_ttl_default; t += 100) {
    w.now = t;
    if (start("10.0.0.7") == "bad handshake") ++looked_at;
    // This destroys the joiners made so far, and references to them die too, so nothing below may
    // use one from above. start() is fit for this because it returns its answer as a string of its
    // own.
    w.joiners.clear();
  }
  EXPECT_GE(looked_at, invite_ttl_default / pairing_start_every);
  // The scan makes 6000 starts in 600000 ms. At one per 2000 ms 300 are earned, and the saved
  // burst adds 3, so between 300 and 303 get looked at.
  EXPECT_LE(looked_at, 3u + invite_ttl_default / pairing_start_every);
  EXPECT_LT(looked_at, 1000u);

  // The table of addresses is bounded: at its size a new address forgets those filled up again,
  // else the longest idle.
  w.now = scan_from + invite_ttl_default + 90000;
  // The loop runs to the limit inclusive, one address more than the table holds, all at the same
  // millisecond. None has earned its start back by then, so the last one can get in just by
  // pushing out another.
  for (std::size_t i = 0; i <= pairing_sources_max; ++i) {
    (void)start("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    w.joiners.clear();
    EXPECT_LE(w.s().pairing_starts.size(), pairing_sources_max);
  }
  EXPECT_EQ(w.s().pairing_starts.size(), pairing_sources_max);
  w.now += 10000;
  (void)start("10.2.0.1");
  // In 10000 ms each address has regained the one start it spent. A full credit is the same as no
  // entry, so when the new address finds the table at its limit all the old entries go and just
  // its own is left.
  EXPECT_EQ(w.s().pairing_starts.size(), 1u);
}

// Every 2-character tag, in alphabet order.
std::vector<std::string> every_tag() {
  // The alphabet has 32 characters, so this gives 32 * 32 = 1024 tags, a number the scans below
  // rely on when they index into the list.
  std::vector<std::string> tags;
  for (char a : code_alphabet)
    for (char b : code_alphabet) tags.push_back({a, b});
  return tags;
}

// A scan of every tag, each try from an address of its own: past the server's few honest
// "unknown code" answers, a tag no key has is answered as a taken one would be and ends as a
// wrong code, counting no try. So the scan tells apart no more tags than the server's pace
// allows, whatever the number of addresses; the code's own try counts as any wrong try; a
// person with the right code pairs at once meanwhile.
TEST(LiveSessionPairing, ATagScanFromManyAddressesLearnsNoMoreThanThePaceAllows) {
  World w;
  auto& host = w.host();
  const auto code = w.invite(host);
  const auto c = *parse_code(code);
  const auto guess = as_bytes("00000");
  std::size_t address = 0;
  // The try's answer: "unknown code" when refused at once, else how its confirmation ended.
  auto probe = [&](const std::string& tag) {
    // A fresh address for each probe keeps the pace per address out of the picture. What refuses a
    // tag here is the pace that all addresses share.
    ++address;
    auto& j = w.connect("lan", false, "10.5." + std::to_string(address / 250) + "." + std::to_string(address % 250));
    if (!j.pake_start(tag, guess, "lan:" + tag)) return *j.closed();
    j.pake_finish(false);
    // A connection left open would come out as "open", which matches neither expected answer, so a
    // decoy that is never ended fails the scan instead of passing unseen.
    return j.closed().value_or("open");
  };
  std::size_t told_apart = 0;
  for (const auto& tag : every_tag()) {
    const auto answer = probe(tag);
    if (answer == "unknown code") {
      ++told_apart;
      EXPECT_NE(tag, c.tag) << "the code's tag refused";
    } else {
      EXPECT_EQ(answer, "wrong code") << tag;
    }
  }
  // The clock stands at 0 through the whole scan, so nothing is earned back and the count is
  // exact, not a range.
  EXPECT_EQ(told_apart, unknown_starts_burst) << "all at once: the burst alone";
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 1u) << "the code's own try counted; the decoys counted none";
  EXPECT_TRUE(w.connect("lan", false, "10.6.0.1").pair_code(code)) << "a person pairs at once";
  EXPECT_TRUE(host.read().empty()) << "no code burned or replaced";

  // Then one tag every 100 ms for a minute: one told apart every 2 s.
  told_apart = 0;
  const auto tags = every_tag();
  // The 60000 ms in steps of 100 use tags 0 to 599, within the 1024. The scan above spent the
  // burst at this same time 0, so this minute starts without credit, and the bounds allow one
  // answer either way for where the steps fall.
  for (std::uint64_t t = 0; t < 60000; t += 100) {
    w.now = t;
    if (probe(tags[t / 100]) == "unknown code") ++told_apart;
  }
  EXPECT_LE(told_apart, 60000 / unknown_start_every + 1);
  EXPECT_GE(told_apart, 60000 / unknown_start_every - 1);

  // An hour of quiet, then tags at once: the credit saved is the burst, not the hour's.
  told_apart = 0;
  w.now = 60000 + 3600000;
  // By now the invite of 600 s has long expired, so even the tag that was the code's belongs to no
  // live code. Several times the burst is tried at one instant to show where the credit stops.
  for (std::size_t t = 0; t < 4 * unknown_starts_burst; ++t)
    if (probe(tags[t]) == "unknown code") ++told_apart;
  EXPECT_EQ(told_apart, unknown_starts_burst) << "after an hour of quiet";
}

// Wrong and abandoned tries of the code itself, each from an address of its own: the code's
// own pace admits two at once and then one every 5 s, so its third try, which burns it, comes
// no sooner than a person could type it again; the starts it refuses meanwhile are answered
// as any unknown tag is, and count nothing. A success gives its start back.
TEST(LiveSessionPairing, ACodeBurnFromManyAddressesTakesAsLongAsTypingIt) {
  World w;
  auto& host = w.host();
  const auto code = w.invite(host);
  const auto c = *parse_code(code);
  std::size_t address = 0;
  // The joiner starts and vanishes without a confirmation, which counts as a try like a wrong one.
  // pake_start returns false just while the server still answers "unknown code" plainly; past that
  // burst a decoy answer would read as started, so rows with many more refusals at one time would
  // mislead.
  auto abandon = [&] {
    ++address;
    auto& j = w.connect("lan", false, "10.7.0." + std::to_string(address));
    const bool started = j.pake_start(c.tag, as_bytes("00000"), "lan:" + c.tag);
    EXPECT_TRUE(w.driver->peer_gone(j.conn(), w.now).ok());
    return started;
  };
  struct Row {
    std::uint64_t at;
    bool started;
    std::uint32_t tries;
  } rows[] = {
      {0, true, 1},    {0, true, 2},     {0, false, 2},
      {100, false, 2}, {4999, false, 2}, {5000, true, 3},  // the third try, no sooner than the pace allows, burns it
  };
  std::optional<std::uint64_t> burned;
  for (const auto& r : rows) {
    w.now = r.at;
    EXPECT_EQ(abandon(), r.started) << r.at;
    // After the burning try the key is gone, so the last row's count is not compared. The
    // "code-gone" message collected below is what proves that the third try counted.
    if (auto* key = find_key(w.s(), c.tag)) {
      EXPECT_EQ(key->tries, r.tries) << r.at;
    }
    for (const auto& m : host.read())
      if (m.t == "code-gone" && !burned) burned = r.at;
  }
  EXPECT_EQ(burned, key_start_every) << "burned once its pace let a third try through";

  // A success gives its start back: people pairing with one code all at once are not held back.
  World many;
  // The pace admits two starts at once, and these ten all happen at time 0 with one code. From the
  // third on they pass because each finished pairing has handed its start back.
  auto& many_host = many.host();
  const auto shared = many.invite(many_host);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(many.connect("lan", false, "10.8.0." + std::to_string(i)).pair_code(shared)) << i;
  EXPECT_TRUE(many_host.read().empty());
}

TEST(LiveSessionPairing, AbandonedByCloseAndByTimeoutCountTries) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  auto c = *parse_code(code);
  auto& closes = w.connect();
  ASSERT_TRUE(closes.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  ASSERT_TRUE(w.driver->peer_gone(closes.conn(), w.now).ok());
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 1u);
  // The second start is made at 5000, and the limit for an unfinished handshake is 10000 ms: at
  // 15000 it is exactly that old and stays, at 15001 it is dropped. The drop counts a try, as the
  // closed connection did.
  w.now = 5000;
  auto& slow = w.connect();
  ASSERT_TRUE(slow.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  ASSERT_TRUE(w.tick(15000).ok());
  slow.read();
  EXPECT_FALSE(slow.closed());
  ASSERT_TRUE(w.tick(15001).ok());
  slow.read();
  EXPECT_EQ(slow.closed(), "timeout");
  EXPECT_EQ(find_key(w.s(), c.tag)->tries, 2u);
}

TEST(LiveSessionPairing, OneTimeCodeIsReservedThenUsed) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host, body({{"one_time", Value(true)}}));
  auto c = *parse_code(code);
  auto& first = w.connect();
  // The start alone reserves a one-time key. If the key were taken at the finish instead, two
  // joiners who both know the code could be midway at once.
  ASSERT_TRUE(first.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  // While the first pairing runs, the key is nobody else's.
  auto& second = w.connect();
  EXPECT_FALSE(second.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  EXPECT_EQ(second.closed(), "unknown code");
  ASSERT_TRUE(first.pake_finish());
  auto told = host.read();
  // Exactly one message: a used code is reported gone, and unlike a burned one it gets no
  // replacement.
  ASSERT_EQ(kinds(told), Kinds{"code-gone"});
  EXPECT_EQ(str(told[0], "reason"), "used");
  auto& third = w.connect();
  EXPECT_FALSE(third.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  EXPECT_EQ(third.closed(), "unknown code");
}

TEST(LiveSessionPairing, FailedReservationFreesTheKey) {
  World w;
  auto& host = w.host();
  auto c = *parse_code(w.invite(host, body({{"one_time", Value(true)}})));
  auto& first = w.connect();
  ASSERT_TRUE(first.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag));
  // The first joiner fails at its confirmation. The reservation has to end with it, or a single
  // typing mistake would make a one-time code useless until it expires.
  first.pake_finish(false);
  EXPECT_TRUE(w.connect().pair(c.tag, as_bytes(c.secret), "lan:" + c.tag));
}

TEST(LiveSessionPairing, KeyGoneMidPairing) {
  struct Case {
    const char* what;
    // Runs between the two halves of one pairing, after the server has answered the start and
    // before the joiner's confirmation arrives.
    std::function<void(World&, Joiner&, const std::string&)> meanwhile;
  } cases[] = {
      {"withdrawn",
       [](World&, Joiner& h, const std::string& tag) {
         ASSERT_TRUE(h.send(msg("uninvite", body({{"kid", Value(tag)}}))).ok());
       }},
      {"expired", [](World& w, Joiner&, const std::string&) { w.now = 10000; }},
      {"replaced by a relay key",
       [](World&, Joiner& h, const std::string& tag) {
         ASSERT_TRUE(
             h.send(msg("key",
                        body({{"kid", Value(tag)}, {"secret", Value(Bytes(16, 1))}, {"context", Value("relay:x")}})))
                 .ok());
       }},
  };
  for (auto& c : cases) {
    World w;
    auto& host = w.host();
    auto code = *parse_code(w.invite(host, body({{"ttl", u(10000)}})));
    auto& j = w.connect();
    ASSERT_TRUE(j.pake_start(code.tag, as_bytes(code.secret), "lan:" + code.tag));
    c.meanwhile(w, host, code.tag);
    // The confirmation is right, so the refusal comes from looking the key up again at the finish.
    // Finding the same kid is not enough: in the relay row another key sits under it.
    EXPECT_FALSE(j.pake_finish()) << c.what;
    EXPECT_EQ(j.closed(), "unknown code") << c.what;
    // Still present when it expired without a tick to sweep it, or when the relay key took its
    // place. The joiner did nothing wrong, so neither may carry a counted try.
    if (auto* key = find_key(w.s(), code.tag)) {
      EXPECT_EQ(key->tries, 0u) << c.what;
    }
  }
}

TEST(LiveSessionPairing, KeyMessageTable) {
  struct Case {
    const char* what;
    std::string kid;
    std::size_t secret;
    std::string context;
    bool stored;
  } cases[] = {
      {"valid", "room", 16, "relay:abc", true},
      {"15-byte secret", "room", 15, "relay:abc", false},
      {"65-byte kid", std::string(65, 'k'), 16, "relay:abc", false},
      {"64-byte kid", std::string(64, 'k'), 16, "relay:", true},
      {"5-byte context", "room", 16, "relay", false},
      {"other prefix", "room", 16, "lan:abcdef", false},
      {"empty kid", "", 16, "relay:abc", false},
  };
  // Each limit is tried on both sides where the table has both: a secret needs 16 bytes, a kid 1
  // to 64, and the context has to begin with "relay:", though nothing need follow it. A refused
  // key is dropped without a word to the host.
  for (auto& c : cases) {
    World w;
    auto& host = w.host();
    ASSERT_TRUE(host.send(msg("key", body({{"kid", Value(c.kid)},
                                           {"secret", Value(Bytes(c.secret, 9))},
                                           {"context", Value(c.context)}})))
                    .ok());
    EXPECT_EQ(find_key(w.s(), c.kid) != nullptr, c.stored) << c.what;
    EXPECT_TRUE(host.read().empty()) << c.what;
  }
  // A lifetime past 2^62 - 1 is "never", without wrapping.
  World w;
  // A clock above 0 is what makes the overflow visible: 1000 + UINT64_MAX wraps to 999, a moment
  // already past, and the key would be dead on arrival.
  w.now = 1000;
  auto& host = w.host();
  ASSERT_TRUE(host.send(msg("key", body({{"kid", Value("r")},
                                         {"secret", Value(Bytes(16, 9))},
                                         {"context", Value("relay:x")},
                                         {"ttl", u(UINT64_MAX)}})))
                  .ok());
  EXPECT_EQ(find_key(w.s(), "r")->expires, never_expires);
  EXPECT_TRUE(w.connect().pair("r", Bytes(16, 9), "relay:x"));
}

TEST(LiveSessionPairing, InviteLifetimesAndUninvite) {
  struct Case {
    std::optional<std::uint64_t> ttl;
    std::uint64_t expires;
  } cases[] = {{5000, 10000}, {100000000, 86400000}, {std::nullopt, 600000}, {20000, 20000}};
  // Each World starts at time 0, so the end equals the lifetime granted. 5000 is raised to the
  // minimum of 10000, 100000000 is cut to a day of 86400000, no ttl gives 600000, and 20000 is
  // kept as it is.
  for (auto& c : cases) {
    World w;
    auto& host = w.host();
    ASSERT_TRUE(host.send(msg("invite", c.ttl ? body({{"ttl", u(*c.ttl)}}) : body({}))).ok());
    auto told = host.read();
    ASSERT_EQ(kinds(told), Kinds{"code"});
    EXPECT_EQ(num(told[0], "expires"), c.expires);
    EXPECT_EQ(find_key(w.s(), str(told[0], "tag"))->expires, c.expires);
  }
  World w;
  Admitted a(w);
  auto rejoin = rejoin_kid(w.client_of(*a.editor));
  ASSERT_NE(find_key(w.s(), rejoin), nullptr);
  // Without a kid the message withdraws the invite codes as a group. The editor's rejoin key lives
  // in the same table and must survive, or stopping invitations would also lock out people already
  // admitted when their connection breaks.
  ASSERT_TRUE(a.host.send(msg("uninvite")).ok());
  auto told = a.host.read();
  ASSERT_EQ(kinds(told), Kinds{"code-gone"});
  EXPECT_EQ(str(told[0], "reason"), "stopped");
  EXPECT_NE(find_key(w.s(), rejoin), nullptr);
}

TEST(LiveSessionPairing, AllTagsTakenMakesNoCode) {
  World w;
  auto& host = w.host();
  // Fills the whole space of two-character tags by hand with keys that do not expire, so no tag is
  // left for a new code. The invite then fails quietly: its status is fine and no "code" follows.
  for (char a : code_alphabet) {
    for (char b : code_alphabet) {
      PairingKey key;
      key.expires = never_expires;
      w.s().keys.insert_or_assign(std::string{a, b}, key);
    }
  }
  ASSERT_TRUE(host.send(msg("invite")).ok());
  EXPECT_TRUE(host.read().empty());
  // A burned code is then not replaced either.
  auto& ab = w.s().keys["AB"];
  ab.kind = KeyKind::code;
  ab.secret = Bytes{'C', 'D', 'E', 'F', 'G'};
  ab.context = "lan:AB";
  ab.tries = 2;
  auto& j = w.connect();
  ASSERT_TRUE(j.pake_start("AB", as_bytes("CDEFG"), "lan:AB"));
  EXPECT_FALSE(j.pake_finish(false));
  EXPECT_EQ(kinds(host.read()), Kinds{"code-gone"});
  // 1024 tags less the burned one. Burning sets "AB" itself free, yet it is not taken for the
  // replacement.
  EXPECT_EQ(w.s().keys.size(), 1023u);
}

TEST(LiveSessionPairing, RejoinKeyResumesItsClientOnlyAndIsNeverBurned) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  auto token = std::string(*msg_get_str(a.editor->kept("welcome").back().b, "token"));
  // The ticket is the secret of the rejoin key, and the session's id is part of its context. The
  // token from "welcome" is a second proof: the ticket pairs the connection and the token then
  // resumes the client.
  auto ticket = find_client(w.s(), id)->ticket;
  auto context = std::string(labels::rejoin_context) + w.s().id;
  // Wrong tries on a rejoin key are not counted.
  for (int i = 0; i < 4; ++i) {
    auto& j = w.connect();
    ASSERT_TRUE(j.pake_start(rejoin_kid(id), ticket, context));
    j.pake_finish(false);
  }
  ASSERT_NE(find_key(w.s(), rejoin_kid(id)), nullptr);
  ASSERT_TRUE(w.driver->peer_gone(a.editor->conn(), w.now).ok());
  // Paired with this client's rejoin key, nobody else can be resumed, not even with a right token.
  auto& other = w.join(a.code);
  a.host.read();
  ASSERT_TRUE(a.host.send(msg("approve", body({{"c", u(w.client_of(other))}}))).ok());
  auto other_token = str(other.read().at(1), "token");
  // Both proofs are genuine here but belong to different clients: the key is the editor's, the id
  // and token are the other person's. The resume is refused because the key says who may be
  // resumed.
  auto& thief = w.connect();
  ASSERT_TRUE(thief.pair(rejoin_kid(id), ticket, context));
  ASSERT_TRUE(thief
                  .send(msg("hello", hello_body("editor", {{"resume", body({{"c", u(w.client_of(other))},
                                                                            {"token", Value(other_token)}})}})))
                  .ok());
  thief.read();
  EXPECT_EQ(thief.closed(), "resume");
  auto& back = w.connect();
  ASSERT_TRUE(back.pair(rejoin_kid(id), ticket, context));
  ASSERT_TRUE(
      back.send(msg("hello", hello_body("editor", {{"resume", body({{"c", u(id)}, {"token", Value(token)}})}}))).ok());
  back.read();
  EXPECT_FALSE(back.closed());
  EXPECT_EQ(w.client_of(back), id);
  // The client keeps the tag of the invite it first came with; the rejoin key it paired with this
  // time does not take its place.
  EXPECT_EQ(find_client(w.s(), id)->kid, parse_code(a.code)->tag);
  EXPECT_EQ(str(back.kept("welcome").at(0), "catchup"), "log");
}

// --- hello and admission ---

TEST(LiveSessionHello, Refusals) {
  struct Case {
    const char* what;
    Value hello;
    bool trusted;
    const char* reason;
  } cases[] = {
      {"v 2", body({{"v", u(2)}, {"app", Value("korvelin")}, {"schema", u(1)}}), true, "protocol"},
      {"no v", body({{"app", Value("korvelin")}, {"schema", u(1)}}), true, "protocol"},
      {"wrong app", body({{"v", u(1)}, {"app", Value("tallowen")}, {"schema", u(1)}}), true, "app"},
      {"no schema", body({{"v", u(1)}, {"app", Value("korvelin")}}), true, "schema"},
      {"host over lan", hello_body("host"), false, "role"},
      {"replica over lan", hello_body("replica"), false, "role"},
      {"second host", hello_body("host"), true, "host-taken"},
      {"resume of nobody", hello_body("editor", {{"resume", body({{"c", u(9)}, {"token", Value("x")}})}}), true,
       "resume"},
  };
  for (auto& c : cases) {
    World w;
    // A host is present in each row, which the "second host" row needs. The other rows are refused
    // for their own reasons.
    w.host();
    auto& j = w.connect(c.trusted ? "local" : "lan", c.trusted);
    if (!c.trusted) {
      // Marking the connection open by hand skips the pairing, so the hello of an untrusted
      // connection reaches the checks on its role and is not closed earlier as "handshake
      // expected".
      w.s().conns.at(j.conn()).open = true;
    }
    ASSERT_TRUE(j.send(msg("hello", c.hello)).ok());
    auto got = j.read();
    ASSERT_EQ(kinds(got), Kinds{"deny"}) << c.what;
    EXPECT_EQ(str(got[0], "reason"), c.reason) << c.what;
    EXPECT_EQ(j.closed(), c.reason) << c.what;
    EXPECT_EQ(find_conn(w.s(), j.conn()), nullptr) << c.what;
  }
}

TEST(LiveSessionHello, PersonWaitsAndHostIsAsked) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  // Each field is past its limit: the name is cut to 80 characters, but the assertion of 2048 + 1
  // bytes and the picture of 16384 + 1 are dropped whole, as part of either would be worthless.
  // The hello is still accepted.
  auto& j = w.join(code, {{"role", Value("viewer")},
                          {"name", Value(std::string(100, 'n'))},
                          {"assertion", Value(std::string(2049, 'a'))},
                          {"picture", Value(Bytes(16385, 1))}});
  EXPECT_EQ(kinds(j.read()), Kinds{"waiting"});
  auto asked = host.read();
  ASSERT_EQ(kinds(asked), Kinds{"join"});
  auto& c = *find_client(w.s(), w.client_of(j));
  // The hello asked for "viewer" and the record says editor: a person's own wish does not set the
  // role. The host settles it when approving.
  EXPECT_EQ(c.role, LiveRole::editor);
  EXPECT_EQ(c.name, std::string(80, 'n'));
  EXPECT_TRUE(c.assertion.empty());
  EXPECT_TRUE(c.picture.is_nil());
  EXPECT_FALSE(msg_get(asked[0].b, "assistant"));
  EXPECT_FALSE(msg_get(asked[0].b, "over"));
  EXPECT_EQ(str(asked[0], "aud").size(), 43u);
  // 80 characters are Unicode scalar values, not bytes.
  EXPECT_EQ(first_chars("\xC3\xA9" + std::string(100, 'x'), 80), "\xC3\xA9" + std::string(79, 'x'));
}

TEST(LiveSessionHello, OverTheLimitAndFull) {
  for (bool open : {false, true}) {
    auto config = World::starter_config();
    config.open = open;
    config.default_people_limit = 2;
    World w(config);
    auto& host = w.host();
    auto code = w.invite(host);
    w.join(code);
    w.join(code);
    host.read();
    // The limit is 2 and two people have joined, so this one makes three; the host window is not
    // counted. In a closed session the first two are still waiting and count all the same. An open
    // session has nobody to ask and refuses, a closed one leaves it to the host and reports the
    // numbers.
    auto& third = w.join(code);
    if (open) {
      third.read();
      EXPECT_EQ(third.closed(), "full");
    } else {
      auto asked = host.read();
      ASSERT_EQ(kinds(asked), Kinds{"join"});
      ASSERT_TRUE(msg_get(asked[0].b, "over"));
      auto over = *msg_get(asked[0].b, "over");
      EXPECT_EQ(msg_get_u64(over, "limit"), 2u);
      EXPECT_EQ(msg_get_u64(over, "people"), 3u);
    }
  }
}

TEST(LiveSessionHello, ResumeReplacesAndAnnouncesBack) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  auto token = str(a.editor->kept("welcome").at(0), "token");
  // Sets open by hand to get past the pairing, then resumes with the client's id, its token and
  // position 0. That position is within the log, so the answer promises a catch-up from it.
  auto resume_on = [&](Joiner& j) {
    w.s().conns.at(j.conn()).open = true;
    EXPECT_TRUE(
        j.send(msg("hello",
                   hello_body("editor", {{"resume", body({{"c", u(id)}, {"token", Value(token)}, {"q", u(0)}})}})))
            .ok());
    j.read();
  };
  // While still in: the old connection is replaced, nobody told "back".
  auto& second = w.connect();
  resume_on(second);
  a.editor->read();
  EXPECT_EQ(a.editor->closed(), "replaced");
  EXPECT_EQ(str(second.all.at(0), "catchup"), "log");
  // The client stayed in throughout, so the swap of connections is no event for the others. The
  // closing of the old connection must not be taken for a departure.
  EXPECT_TRUE(a.host.read().empty());
  // After its connection ended: "back".
  ASSERT_TRUE(w.driver->peer_gone(second.conn(), w.now).ok());
  EXPECT_EQ(str(a.host.read().at(0), "state"), "gone");
  auto& third = w.connect();
  resume_on(third);
  auto told = a.host.read();
  ASSERT_EQ(kinds(told), Kinds{"peer"});
  EXPECT_EQ(str(told[0], "state"), "back");
  // After "bye" the token is spent.
  ASSERT_TRUE(third.send(msg("bye")).ok());
  // "bye" is a deliberate leave, unlike a broken connection: the same id and token that worked
  // twice above are refused afterwards.
  auto& fourth = w.connect();
  resume_on(fourth);
  EXPECT_EQ(fourth.closed(), "resume");
}

TEST(LiveSessionHello, ResumingAHostNeedsTrustAndNoOtherHost) {
  World w;
  auto& host = w.host();
  auto id = w.client_of(host);
  auto token = str(host.kept("welcome").at(0), "token");
  // The hello names "editor" but the client behind the id is the host. The check for trust has to
  // look at the role being resumed, or this would bring a host in over the lan.
  auto resume = msg("hello", hello_body("editor", {{"resume", body({{"c", u(id)}, {"token", Value(token)}})}}));
  auto& lan = w.connect();
  w.s().conns.at(lan.conn()).open = true;
  ASSERT_TRUE(lan.send(resume).ok());
  lan.read();
  EXPECT_EQ(lan.closed(), "role");
  // Away as an imported state leaves it: the window's own transport brings it back, unless
  // another host window has come meanwhile.
  auto make_away = [&] {
    auto& h = *find_client(w.s(), id);
    remove_conn(w.s(), *h.conn);
    h.conn.reset();
    h.state = ClientState::away;
  };
  make_away();
  auto& back = w.connect("local", true);
  ASSERT_TRUE(back.send(resume).ok());
  EXPECT_EQ(str(back.read().at(0), "role"), "host");
  make_away();
  // With the first host away the place is free, so a new window is admitted as host. From then on
  // the old one's resume is turned down, although its token is still right.
  auto& second = w.host();
  EXPECT_EQ(str(second.kept("welcome").at(0), "role"), "host");
  auto& again = w.connect("local", true);
  ASSERT_TRUE(again.send(resume).ok());
  again.read();
  EXPECT_EQ(again.closed(), "host-taken");
}

TEST(LiveSessionHello, ReplicaAndCatchup) {
  auto config = World::starter_config();
  config.token = "secret-token";
  World w(config);
  Admitted a(w);
  auto& replica = w.connect();
  // The token is what admits a replica over the lan; without it the same hello is refused for its
  // role. It also skips the waiting and becomes the session's validator at once.
  ASSERT_TRUE(replica.send(msg("hello", hello_body("replica", {{"token", Value("secret-token")}}))).ok());
  auto welcome = replica.read().at(0);
  EXPECT_EQ(str(welcome, "catchup"), "none");
  EXPECT_EQ(w.s().validator, w.client_of(replica));
  EXPECT_TRUE(a.host.read().empty());
  EXPECT_TRUE(a.editor->read().empty());
  EXPECT_EQ(str(a.editor->kept("welcome").at(0), "catchup"), "snapshot");
  // Nobody was told of the replica, so nobody is told of it leaving or coming back.
  auto replica_id = w.client_of(replica);
  auto replica_token = str(welcome, "token");
  ASSERT_TRUE(w.driver->peer_gone(replica.conn(), w.now).ok());
  EXPECT_EQ(w.s().validator, std::nullopt);
  // The hello says "editor" and gives no configured token, yet the answer is "replica": a resume
  // restores the role on record and ignores the one asked for.
  auto& replica_again = w.connect("local", true);
  ASSERT_TRUE(
      replica_again
          .send(msg("hello",
                    hello_body("editor", {{"resume", body({{"c", u(replica_id)}, {"token", Value(replica_token)}})}})))
          .ok());
  EXPECT_EQ(str(replica_again.read().at(0), "role"), "replica");
  EXPECT_TRUE(a.host.read().empty());
  EXPECT_TRUE(a.editor->read().empty());
  // A resume from beyond the log's end cannot catch up from it.
  auto id = w.client_of(*a.editor);
  auto token = str(a.editor->kept("welcome").at(0), "token");
  // The client claims position 5, but nothing has been logged in this session. A log cannot supply
  // what lies before a point it has not reached, so the whole state is offered instead.
  auto& again = w.connect();
  w.s().conns.at(again.conn()).open = true;
  ASSERT_TRUE(
      again
          .send(msg("hello",
                    hello_body("editor", {{"resume", body({{"c", u(id)}, {"token", Value(token)}, {"q", u(5)}})}})))
          .ok());
  EXPECT_EQ(str(again.read().at(0), "catchup"), "snapshot");
}

TEST(LiveSessionHello, NewClientSkipsZeroAndIdsInUse) {
  World w;
  auto& host = w.host();
  auto code = w.invite(host);
  // The first joiner takes the last number there is. The counter then wraps to 0, which means
  // nobody, passes 1, which the host has, and stops at 2.
  w.s().next_client = UINT32_MAX;
  auto& a = w.join(code);
  auto& b = w.join(code);
  EXPECT_EQ(w.client_of(a), UINT32_MAX);
  EXPECT_EQ(w.client_of(b), 2u);  // 0 is none and 1 is the host
}

// --- host control ---

TEST(LiveSessionControl, ApproveAndDeny) {
  struct Case {
    const char* what;
    Envelope decision;
    Kinds joiner_gets;
    std::optional<LiveRole> role;  // none: gone
    const char* closed;
  } cases[] = {
      {"approve as viewer",
       msg("approve", body({{"role", Value("viewer")}})),
       {"waiting", "welcome"},
       LiveRole::viewer,
       nullptr},
      {"approve as host",
       msg("approve", body({{"role", Value("host")}})),
       {"waiting", "welcome"},
       LiveRole::editor,
       nullptr},
      {"approve without role", msg("approve", body({})), {"waiting", "welcome"}, LiveRole::editor, nullptr},
      {"deny full", msg("deny", body({{"reason", Value("full")}})), {"waiting", "deny"}, std::nullopt, "denied"},
      {"deny busy", msg("deny", body({{"reason", Value("busy")}})), {"waiting", "deny"}, std::nullopt, "denied"},
  };
  for (auto& c : cases) {
    World w;
    auto& host = w.host();
    auto& j = w.join(w.invite(host));
    auto id = w.client_of(j);
    auto decision = c.decision;
    // The client's id is known just at run time, so the body is put together here from "c" and the
    // row's own fields.
    auto pairs = std::vector<std::pair<std::string, Value>>{{"c", u(id)}};
    for (auto [k, v] : decision.b.ref().as_map()) pairs.emplace_back(std::string(*k.as_text()), Value(v));
    decision.b = body_from_pairs(pairs);
    ASSERT_TRUE(host.send(decision).ok());
    EXPECT_EQ(kinds(j.read()), c.joiner_gets) << c.what;
    auto* client = find_client(w.s(), id);
    // "host" in an approval does not hand out the host's place: the person becomes an editor, as
    // when no role is given. A denied person leaves no record at all.
    EXPECT_EQ(client ? std::optional(client->role) : std::nullopt, c.role) << c.what;
    EXPECT_EQ(j.closed(), c.closed ? std::optional<std::string>(c.closed) : std::nullopt) << c.what;
    if (c.joiner_gets.back() == "deny") {
      // "full" is passed on to the person, while "busy" is told as plain "host". The connection
      // itself is closed as "denied" in both cases.
      auto reason = std::string(c.what) == "deny full" ? "full" : "host";
      EXPECT_EQ(str(j.all.back(), "reason"), reason) << c.what;
    }
    // Deciding again about someone already decided changes nothing.
    ASSERT_TRUE(host.send(decision).ok());
    EXPECT_TRUE(j.read().empty()) << c.what;
  }
}

TEST(LiveSessionControl, AssistantApprovalAndStateGates) {
  World w;
  Admitted a(w);
  struct Case {
    const char* role;
    LiveRole becomes;
  } cases[] = {{"editor", LiveRole::assistant}, {"viewer", LiveRole::viewer}};
  for (auto& c : cases) {
    // An assistant comes in by a key its person asks for: kid, secret and context arrive in
    // "assistant-key" and are used to pair a new connection. The person is identified by that key,
    // so the hello below may say "editor" and still be shown to the host as this person's
    // assistant.
    ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
    auto key = a.editor->read().back();
    ASSERT_TRUE(msg_get(key.b, "kid")) << key.t << " " << str(key, "reason");
    auto& h = w.connect();
    ASSERT_TRUE(h.pair(str(key, "kid"), *msg_get(key.b, "secret")->as_binary(), str(key, "context")));
    ASSERT_TRUE(h.send(msg("hello", hello_body("editor"))).ok());
    auto asked = a.host.read().back();
    ASSERT_EQ(asked.t, "join") << c.role;
    ASSERT_TRUE(msg_get(asked.b, "assistant")) << c.role;
    EXPECT_EQ(msg_get_u64(*msg_get(asked.b, "assistant"), "of"), w.client_of(*a.editor)) << c.role;
    auto hid = w.client_of(h);
    // "role" for a waiting client is ignored.
    ASSERT_TRUE(a.host.send(msg("role", body({{"c", u(hid)}, {"role", Value("viewer")}}))).ok());
    EXPECT_EQ(find_client(w.s(), hid)->role, LiveRole::assistant) << c.role;
    ASSERT_TRUE(a.host.send(msg("approve", body({{"c", u(hid)}, {"role", Value(c.role)}}))).ok());
    // Approval as an editor leaves it an assistant, so it cannot rise to a person's role. Approval
    // as a viewer does lower it.
    EXPECT_EQ(find_client(w.s(), hid)->role, c.becomes) << c.role;
    // An assistant that left no longer counts toward its person's four.
    ASSERT_TRUE(w.driver->peer_gone(h.conn(), w.now).ok());
  }
  // Two keys were used above and three more are asked for, five in all. If the two assistants that
  // left still counted, the last request would pass the limit of four.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
  a.editor->read();
  for (auto& got : a.editor->kept("assistant-key")) EXPECT_TRUE(msg_get(got.b, "kid")) << str(got, "reason");
}

TEST(LiveSessionControl, RemoveWithAssistantsRekeysTwice) {
  World w;
  Admitted a(w);
  auto person = w.client_of(*a.editor);
  std::vector<Joiner*> helpers;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
    auto key = a.editor->read().back();
    ASSERT_EQ(key.t, "assistant-key");
    auto& h = w.connect();
    ASSERT_TRUE(h.pair(str(key, "kid"), *msg_get(key.b, "secret")->as_binary(), str(key, "context")));
    ASSERT_TRUE(h.send(msg("hello", hello_body("assistant"))).ok());
    a.host.read();
    ASSERT_TRUE(a.host.send(msg("approve", body({{"c", u(w.client_of(h))}}))).ok());
    helpers.push_back(&h);
  }
  auto other = &w.join(a.code);
  a.host.read();
  ASSERT_TRUE(a.host.send(msg("approve", body({{"c", u(w.client_of(*other))}}))).ok());
  // Empties the queues, so what is read after the removal was caused by it and not by the
  // approvals.
  for (auto* j : {a.editor, helpers[0], helpers[1], other}) j->read();
  ASSERT_TRUE(a.host.send(msg("remove", body({{"c", u(person)}}))).ok());
  EXPECT_EQ(kinds(a.editor->read()).at(0), "removed");
  EXPECT_EQ(a.editor->closed(), "removed");
  for (auto* h : helpers) {
    auto got = h->read();
    EXPECT_EQ(str(got.back(), "reason"), "person");
    EXPECT_EQ(h->closed(), "removed");
  }
  auto got = other->read();
  // Three connections go, the person's and two assistants', yet the one who stays sees two key
  // advances. Comparing with msg("rekey") also requires the message to have no body.
  EXPECT_EQ(std::count(got.begin(), got.end(), msg("rekey")), 2);
  EXPECT_EQ(find_client(w.s(), person)->state, ClientState::away);
  // The record stays, marked away, but without a token it can no longer be resumed. That is what
  // sets a removal apart from a lost connection.
  EXPECT_TRUE(find_client(w.s(), person)->token.empty());
  // The host window's own transport gets no key advance.
  EXPECT_EQ(a.host.kept("rekey").size(), 0u);
}

TEST(LiveSessionControl, RoleLimitPingPresence) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  // "replica" is not a role the host can assign, and the message is ignored. A "role" message that
  // names none makes the client a viewer, whereas an approval without a role makes an editor.
  ASSERT_TRUE(a.host.send(msg("role", body({{"c", u(id)}, {"role", Value("replica")}}))).ok());
  EXPECT_TRUE(a.host.read().empty());
  ASSERT_TRUE(a.host.send(msg("role", body({{"c", u(id)}}))).ok());
  auto peer = a.editor->read().at(0);
  EXPECT_EQ(str(peer, "state"), "role");
  EXPECT_EQ(str(peer, "role"), "viewer");
  a.host.read();
  struct {
    Value b;
    std::uint64_t max;
  } limits[] = {{body({{"max", u(5000000)}}), 1000000},
                {body({}), 20},
                {body({{"max", Value("5")}}), 20},
                {body({{"max", u(0)}}), 0}};
  // A number is cut at 1000000, and 0 is taken as it stands. A missing or non-numeric max goes
  // back to the configured default, which each answer repeats beside the value in force.
  for (auto& l : limits) {
    ASSERT_TRUE(a.host.send(msg("limit", l.b)).ok());
    auto got = a.host.read().at(0);
    EXPECT_EQ(num(got, "max"), l.max);
    EXPECT_EQ(num(got, "default"), 20u);
  }
  auto ping = msg("ping");
  // The pong returns the number of its ping, so the sender can tell which ping was answered.
  ping.n = 1234;
  ASSERT_TRUE(a.editor->send(ping).ok());
  auto pong = a.editor->read().at(0);
  EXPECT_EQ(pong.t, "pong");
  EXPECT_EQ(pong.n, 1234u);
  EXPECT_TRUE(pong.b.is_nil());
  // A presence past 64 KiB is not taken.
  ASSERT_TRUE(a.editor->send(msg("presence", body({{"p", Value(Bytes(70000, 1))}}))).ok());
  EXPECT_FALSE(find_client(w.s(), id)->presence_changed);
  ASSERT_TRUE(a.editor->send(msg("presence", body({{"p", Value(Bytes(100, 1))}}))).ok());
  EXPECT_TRUE(find_client(w.s(), id)->presence_changed);
}

// --- holds and locks ---

TEST(LiveSessionHolds, TakeRenewExpireRelease) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", texts({"k1", "k2"})}}))).ok());
  auto got = a.host.read();
  ASSERT_EQ(kinds(got), Kinds{"holds"});
  EXPECT_EQ(msg_get(got[0].b, "set")->as_map().size(), 2u);
  // The host's own hold on a held key is skipped silently.
  ASSERT_TRUE(a.host.send(msg("hold", body({{"keys", texts({"k1"})}}))).ok());
  EXPECT_TRUE(a.host.read().empty());
  // Renewing k1 at 10000 moves its end to 40000, while k2, not named, keeps 30000. The holder does
  // not change, so the others are told nothing.
  w.now = 10000;
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", texts({"k1"})}}))).ok());
  EXPECT_TRUE(a.host.read().empty());
  // A hold outlasts the 6000 ms after which a silent client is dropped. Each of these ticks
  // therefore counts the editor as heard; without that its departure would clear the holds and
  // hide the expiry.
  for (std::uint64_t t = 2000; t < 30000; t += 2000) ASSERT_TRUE(w.tick_heard(t, {a.editor}).ok());
  ASSERT_TRUE(w.tick_heard(30000, {a.editor}).ok());
  EXPECT_EQ(hold_of(w.s(), "k2"), id);
  // At 30000 ms of age the hold still stands, one millisecond later it is gone. k1 follows the
  // same rule from its renewal: held at 39000, gone by 41000.
  ASSERT_TRUE(w.tick_heard(30001, {a.editor}).ok());
  EXPECT_EQ(hold_of(w.s(), "k2"), std::nullopt);
  for (std::uint64_t t = 32000; t < 39000; t += 2000) ASSERT_TRUE(w.tick_heard(t, {a.editor}).ok());
  ASSERT_TRUE(w.tick_heard(39000, {a.editor}).ok());
  EXPECT_EQ(hold_of(w.s(), "k1"), id);
  ASSERT_TRUE(w.tick_heard(41000, {a.editor}).ok());
  EXPECT_EQ(hold_of(w.s(), "k1"), std::nullopt);
  a.host.read();
  auto cleared = a.host.kept("holds");
  // One message for the taking and one for each expiry. The renewal and the host's refused hold
  // have added none.
  ASSERT_EQ(cleared.size(), 3u);
  EXPECT_EQ(msg_get_array(cleared[1].b, "clear").size(), 1u);
  a.host.read();
  ASSERT_TRUE(a.editor->send(msg("release", body({{"all", Value(true)}}))).ok());
  EXPECT_TRUE(a.host.read().empty());
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", texts({"z"})}}))).ok());
  ASSERT_TRUE(a.editor->send(msg("release", body({{"all", Value("yes")}, {"keys", texts({"z"})}}))).ok());
  EXPECT_EQ(kinds(a.host.read()), (Kinds{"holds", "holds"}));
}

TEST(LiveSessionHolds, Allowances) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  // Makes n distinct keys from consecutive numbers, padded with dots to the given width. A number
  // longer than the width is left whole, so a width of 1 gives the bare numbers.
  auto many = [](int from, int n, std::size_t width) {
    ValueArray a;
    for (int i = 0; i < n; ++i) {
      auto k = std::to_string(from + i);
      a.emplace_back(k + std::string(width > k.size() ? width - k.size() : 0, '.'));
    }
    return Value(a);
  };
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", many(0, 12000, 1)}}))).ok());
  // A request past the limit is not refused as a whole: of 12000 keys the first 10000 are taken
  // and the rest passed over.
  EXPECT_EQ(find_client(w.s(), id)->held_keys, 10000u);
  // One client holds at most 10,000 keys in all.
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", many(20000, 10, 1)}}))).ok());
  EXPECT_EQ(hold_of(w.s(), "20000"), std::nullopt);
  ASSERT_TRUE(a.editor->send(msg("release", body({{"all", Value(true)}}))).ok());
  EXPECT_EQ(find_client(w.s(), id)->held_keys, 0u);
  // And at most 1 MiB of key text.
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", many(0, 200, 6000)}}))).ok());
  // 1048576 / 6000 gives 174: that many keys take 1044000 bytes, and one more would make 1050000,
  // past the allowance. The limit on the number of keys is far off, so the text size alone
  // decides.
  EXPECT_EQ(find_client(w.s(), id)->held_keys, (std::size_t(1) << 20) / 6000);
}

TEST(LiveSessionHolds, LocksAreTheHosts) {
  World w;
  Admitted a(w);
  ASSERT_TRUE(a.editor->send(msg("lock", body({{"keys", texts({"k"})}}))).ok());
  EXPECT_TRUE(w.s().locks.empty());
  ASSERT_TRUE(a.host.send(msg("lock", body({{"keys", texts({"k"})}}))).ok());
  ASSERT_TRUE(a.host.send(msg("lock", body({{"keys", texts({"k"})}}))).ok());
  ASSERT_TRUE(a.host.send(msg("unlock", body({{"keys", texts({"k"})}}))).ok());
  // Three messages from the host, two to the editor: locking a key that is already locked changes
  // nothing and is not announced.
  auto got = a.editor->read();
  ASSERT_EQ(kinds(got), (Kinds{"locks", "locks"}));
  EXPECT_EQ(msg_get_array(got[0].b, "add").size(), 1u);
  EXPECT_EQ(msg_get_array(got[1].b, "del").size(), 1u);
  EXPECT_FALSE(is_locked(w.s(), "k"));
}

// --- assistants ---

TEST(LiveSessionAssistants, KeysAndLimits) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
  auto got = a.editor->read();
  ASSERT_EQ(got.size(), 4u);
  auto kid = str(got[0], "kid");
  EXPECT_TRUE(kid.starts_with("a:" + std::to_string(id) + ":"));
  EXPECT_EQ(kid.size(), 2 + std::to_string(id).size() + 1 + 8);
  EXPECT_EQ(str(got[0], "context"), "assistant:" + w.s().id);
  // None of the four keys has been used to connect. They count from the moment they are handed
  // out, so a person cannot collect more than four.
  ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
  EXPECT_EQ(str(a.editor->read().at(0), "reason"), "limit");
  // An unused assistant key lives 60000 ms, and the tick at that time frees the places. Steps of
  // 5000 stay below the 6000 ms of silence that would drop the editor first.
  for (std::uint64_t t = 5000; t <= 60000; t += 5000) ASSERT_TRUE(w.tick_heard(t, {a.editor}).ok());
  a.editor->read();
  ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
  ASSERT_EQ(kinds(a.editor->read()), Kinds{"assistant-key"});
  EXPECT_TRUE(msg_get(a.editor->all.back().b, "secret")->as_binary());
  EXPECT_TRUE(a.host.kept("code-gone").empty());
  ASSERT_TRUE(a.host.send(msg("role", body({{"c", u(id)}, {"role", Value("viewer")}}))).ok());
  ASSERT_TRUE(a.editor->send(msg("assistant")).ok());
  EXPECT_EQ(str(a.editor->read().back(), "reason"), "role");
}

// --- departure, end and the tick ---

TEST(LiveSessionDeparture, DropsAndForgetting) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  ASSERT_TRUE(a.editor->send(msg("hold", body({{"keys", texts({"k"})}}))).ok());
  a.host.read();
  w.now = 1000;
  ASSERT_TRUE(w.driver->peer_gone(a.editor->conn(), w.now).ok());
  auto told = a.host.read();
  // The holds are cleared before the departure is announced, and by the departure itself, without
  // waiting for their 30 s to pass.
  ASSERT_EQ(kinds(told), (Kinds{"holds", "peer"}));
  EXPECT_EQ(str(told[1], "state"), "gone");
  // The client left at 1000 and is remembered for 600000 ms, so it can still resume at 601000 and
  // not at 601001. Its rejoin key goes at the same time, since it would lead to nobody.
  ASSERT_TRUE(w.tick(601000).ok());
  EXPECT_NE(find_client(w.s(), id), nullptr);
  ASSERT_TRUE(w.tick(601001).ok());
  EXPECT_EQ(find_client(w.s(), id), nullptr);
  EXPECT_EQ(find_key(w.s(), rejoin_kid(id)), nullptr);
}

TEST(LiveSessionDeparture, WaitingClientGoneClosesItsJoin) {
  // A waiting person can leave by word, by a closed connection or by silence. In each case the
  // host must hear "gone", or its window would go on showing a request that nobody stands behind.
  for (const char* how : {"bye", "closed", "silent"}) {
    World w;
    auto& host = w.host();
    auto& j = w.join(w.invite(host));
    auto id = w.client_of(j);
    host.read();
    if (std::string(how) == "bye") {
      ASSERT_TRUE(j.send(msg("bye")).ok());
    } else if (std::string(how) == "closed") {
      ASSERT_TRUE(w.driver->peer_gone(j.conn(), w.now).ok());
    } else {
      ASSERT_TRUE(w.tick(6001).ok());
    }
    auto told = host.read();
    ASSERT_FALSE(told.empty()) << how;
    EXPECT_EQ(told.back().t, "peer") << how;
    EXPECT_EQ(num(told.back(), "c"), id) << how;
    EXPECT_EQ(str(told.back(), "state"), "gone") << how;
    // Someone who was not yet admitted has nothing to resume, so the record goes at once and is
    // not kept for the 600000 ms an admitted client gets.
    EXPECT_EQ(find_client(w.s(), id), nullptr) << how;
  }
}

TEST(LiveSessionDeparture, HostLeavesEndsTheSession) {
  World w;
  Admitted a(w);
  ASSERT_TRUE(w.driver->peer_gone(a.host.conn(), w.now).ok());
  // The others first hear that the host is gone and then that the session is over; no time is
  // granted for the host to come back.
  auto got = a.editor->read();
  ASSERT_EQ(kinds(got), (Kinds{"peer", "end"}));
  EXPECT_EQ(str(got[1], "reason"), "host-left");
  EXPECT_EQ(a.editor->closed(), "ended");
  EXPECT_TRUE(w.s().ended);
}

TEST(LiveSessionTick, PresencePingsSilence) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  // A presence is noted when it arrives and sent out by the next tick, gathered under the sender's
  // id. The sender is left out, so the editor reads nothing.
  ASSERT_TRUE(a.editor->send(msg("presence", body({{"x", u(1)}}))).ok());
  ASSERT_TRUE(w.tick(16).ok());
  EXPECT_TRUE(a.editor->read().empty());
  auto got = a.host.read();
  ASSERT_EQ(kinds(got), Kinds{"presence"});
  auto peers = msg_get(got[0].b, "peers")->as_map();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].key.as_unsigned(), id);
  ASSERT_TRUE(w.tick(1999).ok());
  EXPECT_TRUE(a.editor->read().empty());
  ASSERT_TRUE(w.tick(2000).ok());
  got = a.editor->read();
  ASSERT_EQ(kinds(got), Kinds{"ping"});
  // The ping carries the clock of the tick that sent it.
  EXPECT_EQ(got[0].n, 2000u);
  // Silent for 6,000 ms stays; 6,001 ms goes. The host window's own transport never does.
  ASSERT_TRUE(w.tick(6000).ok());
  EXPECT_EQ(find_client(w.s(), id)->state, ClientState::in);
  // The editor last sent something at 0 and leaves the ping unanswered, so its silence is counted
  // from there. The host has been just as silent; dropping it would have ended the session.
  ASSERT_TRUE(w.tick(6001).ok());
  EXPECT_EQ(find_client(w.s(), id)->state, ClientState::away);
  EXPECT_FALSE(w.s().ended);
}

TEST(LiveSessionTick, UnjoinedAndExpiredKeys) {
  World w;
  auto& host = w.host();
  auto tag = parse_code(w.invite(host, body({{"ttl", u(10000)}})))->tag;
  ASSERT_TRUE(host.send(msg("assistant")).ok());
  host.read();
  auto& idle = w.connect();
  // Two limits meet at 10000 and treat it differently. The invite ends at that millisecond and is
  // swept, while the idle connection, opened at 0, has its full 10000 ms and is closed at 10001.
  ASSERT_TRUE(w.tick(10000).ok());
  idle.read();
  EXPECT_FALSE(idle.closed());
  auto told = host.read();
  ASSERT_EQ(kinds(told), (Kinds{"ping", "code-gone"}));
  EXPECT_EQ(str(told[1], "kid"), tag);
  EXPECT_EQ(str(told[1], "reason"), "expired");
  ASSERT_TRUE(w.tick(10001).ok());
  idle.read();
  EXPECT_EQ(idle.closed(), "timeout");
  ASSERT_TRUE(w.tick(60000).ok());
  EXPECT_TRUE(w.s().keys.empty());
  // The assistant key that ran out at 60000 was removed without a message. The host is told of the
  // invite codes it shows, not of these.
  EXPECT_TRUE(host.kept("code-gone").size() == 1);
}

// --- the driver's frame path ---

TEST(LiveDriverFrames, BadFramesClose) {
  World w;
  Admitted a(w);
  auto id = w.client_of(*a.editor);
  // A sealed frame has an 11-byte header and a 16-byte tag, so 27 is the least and 26 cannot be
  // one. The connection is closed, but its client is merely away and may resume.
  ASSERT_TRUE(a.editor->send_raw(Bytes(26, 1)).ok());
  a.editor->read();
  EXPECT_EQ(a.editor->closed(), "bad_frame");
  EXPECT_EQ(find_client(w.s(), id)->state, ClientState::away);
  // Unknown connection: nothing.
  auto before = w.wire.items.size();
  // A frame can still arrive for a connection that has been dropped. It is no error and causes no
  // output.
  ASSERT_TRUE(w.driver->frame(999, Bytes{1, 2, 3}, w.now).ok());
  EXPECT_EQ(w.wire.items.size(), before);
  // Trailing bytes after one envelope.
  auto& plain = w.connect("local", true);
  // A trusted local connection carries bare envelopes without frames. The extra byte follows a
  // complete, valid ping, so the decoder has to check that it used up all its input.
  auto bytes = encode_envelope(msg("ping"));
  bytes.push_back(0);
  ASSERT_TRUE(plain.send_raw(bytes).ok());
  plain.read();
  EXPECT_EQ(plain.closed(), "bad frame: trailing bytes");
}

// After the host advances the keys (removing a participant), a joiner's frames are still checked
// for their order: its old generation counts until its first frame of the new one, and then a
// frame of the old generation, a skipped or repeated counter, or a generation the host never
// advanced to closes the connection as "order" (never "bad_frame", although no key the host
// holds would open such a frame either). The pings before it are answered.
TEST(LiveDriverFrames, OutOfOrderAfterAKeyAdvance) {
  // Sealing moves the counter of the half it is given, so two pings from the same half are
  // consecutive frames, and a copied half goes on from where it was copied.
  auto ping = [](KeyHalf& half) { return seal_frame(half, FrameKind::data, encode_envelope(msg("ping"))).value(); };
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(KeyHalf& sending)> frames;
    std::size_t answered;
  };
  const Case cases[] = {
      {"the old generation after the new",
       [&](KeyHalf& sending) {
         auto first = ping(sending);
         KeyHalf old = sending;
         EXPECT_TRUE(ratchet_key(sending).ok());
         // The elements of a braced list are evaluated from left to right, so the new generation's
         // first frame is sealed before the old one's and the vector is in the order of sending.
         return std::vector<Bytes>{first, ping(sending), ping(old)};
       },
       2},
      // At the counter the host expects next, only the generation tells such a frame from a good
      // one: a forged tag would be "bad_frame", and the order is checked first.
      {"the old generation after the new, at the new one's next counter",
       [&](KeyHalf& sending) {
         KeyHalf old = sending;
         EXPECT_TRUE(ratchet_key(sending).ok());
         auto first = ping(sending);
         // With the counters made equal, a check of the counter alone would let this frame through
         // to the tag.
         old.counter = sending.counter;
         return std::vector<Bytes>{first, ping(old)};
       },
       1},
      {"a generation the host has not advanced to, at the counter it expects",
       [&](KeyHalf& sending) {
         KeyHalf ahead = sending;
         EXPECT_TRUE(ratchet_key(ahead).ok());
         EXPECT_TRUE(ratchet_key(ahead).ok());
         // Ratcheting twice goes one generation past the single advance the host has made, and the
         // copied counter is the one it expects in the old generation. Just the generation is
         // wrong.
         ahead.counter = sending.counter;
         return std::vector<Bytes>{ping(ahead)};
       },
       0},
      {"the new generation's first counter skipped",
       [&](KeyHalf& sending) {
         EXPECT_TRUE(ratchet_key(sending).ok());
         sending.counter = 1;
         return std::vector<Bytes>{ping(sending)};
       },
       0},
      {"the new generation's first frame twice",
       [&](KeyHalf& sending) {
         EXPECT_TRUE(ratchet_key(sending).ok());
         auto first = ping(sending);
         return std::vector<Bytes>{first, first};
       },
       1},
      {"a generation the host has not advanced to",
       [&](KeyHalf& sending) {
         EXPECT_TRUE(ratchet_key(sending).ok());
         EXPECT_TRUE(ratchet_key(sending).ok());
         return std::vector<Bytes>{ping(sending)};
       },
       0},
  };
  // Removing someone else makes the host advance its keys while the editor stays connected. The
  // rows then work on the editor's real sending half, taken by reference, and in each of them the
  // frame that breaks the order is the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    Admitted a(w);
    auto& other = w.join(a.code);
    a.host.read();
    ASSERT_TRUE(a.host.send(msg("approve", body({{"c", u(w.client_of(other))}}))).ok());
    ASSERT_TRUE(a.host.send(msg("remove", body({{"c", u(w.client_of(other))}}))).ok());
    ASSERT_EQ(kinds(a.editor->read()).back(), "rekey");
    for (const auto& frame : c.frames(a.editor->keys().sending)) ASSERT_TRUE(a.editor->send_raw(frame).ok());
    // The parentheses build a list of that many "pong" entries, an empty one for 0. The good
    // frames before the bad one are thus shown to have been opened and answered before the
    // connection closed.
    EXPECT_EQ(kinds(a.editor->read()), Kinds(c.answered, "pong"));
    EXPECT_EQ(a.editor->closed(), "order");
  }
}

}  // namespace
}  // namespace kl::live::test
