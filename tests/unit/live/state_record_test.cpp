// The session's state record: its exact bytes, what the writer leaves out or lowers, what the
// reader requires and defaults, and a record read back writing the same record.
#include <gtest/gtest.h>

#include "live/live_test_util.hpp"
#include "live/session_world.hpp"

namespace kl::live::test {
namespace {

// Checks the state record in both directions. For writing, messages go straight into
// session_handle_message on a bare session, with no driver, pairing or outlets, and the record
// made from it is compared as bytes, as a whole value or by member. For reading, records built by
// hand go through import_live_state, and the session or the error text that comes out is checked.
// The last test joins the two directions. Time is the `now` field, which moves only when a test
// sets it and reaches the session with the next call.
struct Bare {
  explicit Bare(LiveServerConfig config = open_config()) : random(9) {
    s = std::move(*new_live_session(config, random));
  }
  static LiveServerConfig open_config() {
    LiveServerConfig c;
    c.app = "ka";
    c.open = true;
    return c;
  }
  // `conn` is the number the test picks for the connection; the result is the client id the
  // session gave at hello. Messages are sent by the first and records are searched by the second.
  ClientId join(ConnId conn, std::string role, std::vector<std::pair<std::string, Value>> more = {}) {
    add_conn(s, conn, "local", true, now);
    // hello_body names another app by default, and a later member of the same name replaces an
    // earlier one. Added last, this one wins even over an app given in `more`.
    more.emplace_back("app", Value("ka"));
    EXPECT_TRUE(session_handle_message(s, conn, msg("hello", hello_body(role, std::move(more))), now).ok());
    return find_conn(s, conn)->client;
  }
  void send(ConnId conn, Envelope e) { EXPECT_TRUE(session_handle_message(s, conn, std::move(e), now).ok()); }
  // The operations go into "touched" and the edit has no "ops" member; the log entry in the exact
  // bytes below shows an empty list for it.
  void edit(ConnId conn, std::uint64_t n, std::vector<Value> ops) {
    auto e = msg("edit", body({{"touched", Value(ValueArray(ops.begin(), ops.end()))}}));
    e.n = n;
    send(conn, std::move(e));
  }
  // Given a client id, the record is written for a hand-over to that client, which changes the
  // roles in it.
  Value state(std::optional<ClientId> new_host = {}) { return encode_live_state(s, new_host); }

  SeededRandom random;
  LiveSession s;
  std::uint64_t now = 0;
};

Value op(std::string k, std::string m = "s", std::optional<std::string> f = {}) {
  std::vector<std::pair<std::string, Value>> pairs{{"k", Value(k)}, {"m", Value(m)}};
  if (f) pairs.emplace_back("f", Value(*f));
  return body(pairs);
}

ValueRef member(ValueRef map, std::string_view name) {
  auto v = msg_get(map, name);
  EXPECT_TRUE(v.has_value()) << name;
  return *v;
}

// Gives nullopt for a client the record leaves out, so a test can tell absence from a wrong role.
std::optional<ValueRef> client_in(ValueRef state, ClientId id) {
  for (auto c : msg_get_array(state, "clients")) {
    if (msg_get_u64(c, "c") == id) return c;
  }
  return std::nullopt;
}

TEST(LiveStateRecord, ExactBytesOfASmallState) {
  Bare b;
  b.join(1, "host", {{"name", Value("H")}});
  b.edit(1, 1, {op("A")});
  b.send(1, msg("lock", body({{"keys", texts({"E"})}})));
  // The id and the token are set by hand so that the expected bytes can spell them out.
  b.s.id = "s1";
  b.s.clients.at(1).token = "t";
  // A property's key is the document key, a zero byte and the field name. The length 3 is needed
  // because a plain literal would end at the zero byte.
  b.s.props[std::string("A\0f", 3)] = PropSeq{1, 1};
  auto expected = hx(
      "8f a6666f726d6174 b36b6f7276656c696e2d6c6976652d7374617465 a176 01 a773657373696f6e a27331"
      " a3617070 a26b61 a6736368656d61 01 a3736571 01 ab6e6578745f636c69656e74 02"
      " a57361766564 82 a171 00 a468617368 a0 a56c6f636b73 91 a145"
      " a7636c69656e7473 91 87 a163 01 a46e616d65 a148 a6646576696365 a0 a4726f6c65 a4686f7374"
      " a6707265666978 a162 a5746f6b656e a174 a66c6173745f6e 01"
      " a36c6f67 91 86 a171 01 a163 01 a16e 01 a56c6162656c a0 a36f7073 90 a7746f7563686564 91 82 a16b a141 a16d a173"
      " a46b657973 91 95 a141 01 01 c2 01 a570726f7073 91 93 a3410066 01 01"
      " a7696e7669746573 90 ac70656f706c655f6c696d6974 14");
  // Comparing hex text makes a failure print both records in readable form.
  EXPECT_EQ(to_hex(encode_value(b.state())), to_hex(expected));
}

// Empty lists and zero counters are written out, not left out. The session id is taken from the
// session itself because this test does not fix it.
TEST(LiveStateRecord, AFreshSession) {
  Bare b;
  auto expected = body({{"format", Value("korvelin-live-state")},
                        {"v", u(1)},
                        {"session", Value(b.s.id)},
                        {"app", Value("ka")},
                        {"schema", u(1)},
                        {"seq", u(0)},
                        {"next_client", u(1)},
                        {"saved", body({{"q", u(0)}, {"hash", Value("")}})},
                        {"locks", Value(ValueArray{})},
                        {"clients", Value(ValueArray{})},
                        {"log", Value(ValueArray{})},
                        {"keys", Value(ValueArray{})},
                        {"props", Value(ValueArray{})},
                        {"invites", Value(ValueArray{})},
                        {"people_limit", u(20)}});
  EXPECT_EQ(b.state(), expected);
}

// Six clients cover the choices: a "bye" and a replica leave no record, a lost connection does. In
// a hand-over the target is written as host and the present host as editor, while the other roles
// stay.
TEST(LiveStateRecord, WhichClientsAndTheirRoles) {
  Bare b;
  auto host = b.join(1, "host");
  auto gone = b.join(2, "editor");
  auto away = b.join(3, "editor");
  auto viewer = b.join(4, "editor");
  auto target = b.join(5, "editor");
  auto replica = b.join(6, "replica");
  b.send(1, msg("role", body({{"c", u(viewer)}, {"role", Value("viewer")}})));
  b.send(2, msg("bye"));
  // The connection closes without a "bye", so this client stays in the session and in the record.
  ASSERT_TRUE(on_conn_closed(b.s, 3, b.now).ok());
  // Set directly to give one client an "of" link, which both records must show for it and for no
  // other client in the table.
  b.s.clients.at(away).of = viewer;
  struct Case {
    ClientId id;
    const char* plain;   // nullptr: left out
    const char* handed;  // in a hand-over to `target`
  } cases[] = {
      {host, "host", "editor"},     {gone, nullptr, nullptr},   {away, "editor", "editor"},
      {viewer, "viewer", "viewer"}, {target, "editor", "host"}, {replica, nullptr, nullptr},
  };
  auto plain = b.state();
  auto handed = b.state(target);
  for (auto& c : cases) {
    // Runs the same checks on the plain record and on the hand-over; a null role means the client
    // must be absent.
    for (auto [state, role] : {std::pair{&plain, c.plain}, std::pair{&handed, c.handed}}) {
      auto record = client_in(*state, c.id);
      ASSERT_EQ(record.has_value(), role != nullptr) << c.id;
      if (!role) continue;
      EXPECT_EQ(msg_get_str(*record, "role"), role) << c.id;
      EXPECT_EQ(msg_get_u64(*record, "of"), c.id == away ? std::optional<std::uint64_t>(viewer) : std::nullopt);
    }
  }
}

// An editor's edits wait for the replica's verdict here, so the highest number received and the
// highest one decided drift apart.
TEST(LiveStateRecord, PendingEditsLowerLastN) {
  Bare b;
  b.join(1, "host");
  b.join(2, "replica");
  auto x = b.join(3, "editor");
  for (std::uint64_t n = 9; n <= 12; ++n) b.edit(3, n, {op("K")});
  // 9 waits for the validator, 10 to 12 in the queue; the validator decides 9.
  b.send(2, msg("valid", body({{"n", u(9)}, {"c", u(x)}, {"ok", Value(true)}})));
  EXPECT_EQ(b.s.clients.at(x).last_n, 12u);
  // Edits 10 to 12 are still undecided, so the record claims 9, although the live session has
  // already counted up to 12.
  EXPECT_EQ(msg_get_u64(*client_in(b.state(), x), "last_n"), 9u);
  EXPECT_EQ(msg_get_u64(*client_in(b.state(), 1), "last_n"), 0u);
}

// First the key and property entries after eight commits, then the invites left when the clock
// stands at 20000.
TEST(LiveStateRecord, KeysPropertiesAndInvites) {
  Bare b;
  auto host = b.join(1, "host");
  auto x = b.join(2, "editor");
  b.edit(1, 1, {op("P")});
  b.edit(1, 2, {op("Q")});
  b.edit(1, 3, {op("K", "c")});
  for (std::uint64_t n = 4; n <= 7; ++n) b.edit(1, n, {op("P")});
  // The eighth commit. It moves K to revision 8 and client x and adds an entry for the field, but
  // K's value keeps revision 3 from the host's third edit.
  b.edit(2, 1, {op("K", "p", "f")});
  auto state = b.state();
  auto keys = msg_get_array(state, "keys");
  std::optional<Value> k;
  for (auto e : keys) {
    if (e.as_array()[0].as_text() == "K") k = Value(e);
  }
  ASSERT_TRUE(k.has_value());
  // The order is key, revision, client, deleted, and the revision of the value.
  EXPECT_EQ(*k, Value(ValueArray{Value("K"), u(8), u(x), Value(false), u(3)}));
  EXPECT_EQ(Value(member(state, "props")),
            Value(ValueArray{Value(ValueArray{Value(std::string("K\0f", 3)), u(8), u(x)})}));
  (void)host;

  b.send(1, msg("invite", body({{"ttl", u(40000)}, {"one_time", Value(true)}})));
  b.now = 10000;
  ASSERT_TRUE(session_tick(b.s, b.now).ok());
  b.send(1, msg("invite", body({{"ttl", u(10000)}})));
  b.now = 20000;  // the second has just expired; no tick removed it
  // Writing the record takes no time argument, so a message has to bring the clock to 20000; a
  // tick is avoided because it could remove the expired invite first.
  b.send(1, msg("ping"));
  auto later = b.state();
  // The first invite ends at 40000. The second was made at 10000 for 10000, ends at exactly 20000
  // and already counts as expired.
  auto invites = msg_get_array(later, "invites");
  ASSERT_EQ(invites.size(), 1u);
  auto code = std::string(*msg_get_str(invites[0], "code"));
  auto parsed = *parse_code(code);
  // "left" is the time remaining, 40000 - 20000 = 20000, not a point on the clock, so it still
  // makes sense to a session whose clock starts anew.
  EXPECT_EQ(Value(invites[0]), body({{"code", Value(code)},
                                     {"secret", Value(Bytes(parsed.secret.begin(), parsed.secret.end()))},
                                     {"one_time", Value(true)},
                                     {"left", u(20000)}}));
}

// --- reading ---

// The members given, then the identity a record needs: a reader takes the first member of a
// name, so a member given replaces the identity's.
Value small_state(std::vector<std::pair<std::string, Value>> more = {}) {
  std::vector<std::pair<std::string, Value>> identity{{"format", Value("korvelin-live-state")},
                                                      {"v", u(1)},
                                                      {"session", Value("s1")},
                                                      {"app", Value("ka")},
                                                      {"schema", u(1)}};
  more.insert(more.end(), identity.begin(), identity.end());
  return body(more);
}

// A record whose log holds entries at these positions.
Value log_state(std::uint64_t seq, std::vector<std::uint64_t> positions) {
  // The entries carry nothing but a position, so these cases turn on the order of the positions
  // and on `seq`.
  ValueArray log;
  for (auto q : positions) log.push_back(body({{"q", u(q)}}));
  return small_state({{"seq", u(seq)}, {"log", Value(log)}});
}

// The configuration names the app "ka", which small_state matches. The random source is static, so
// successive calls draw different bytes from one run.
Result<LiveSession> import_of(const Value& state) {
  static SeededRandom random(4);
  return import_live_state(Bare::open_config(), state, random);
}

// Each refusal is checked by its exact error text. Schema 2^32 + 1 would pass as 1 if it were cut
// to 32 bits, so it has to be compared at full width; an absent schema is refused and not
// defaulted.
TEST(LiveStateRecord, ImportFaults) {
  Value array_of_text = Value(ValueArray{Value("a")});
  struct Case {
    const char* what;
    Value state;
    const char* error;
  } cases[] = {
      {"not a map", texts({"format"}), "not a session state"},
      {"v 2", small_state({{"v", u(2)}}), "not a session state"},
      {"v as text", small_state({{"v", Value("1")}}), "not a session state"},
      {"one more character", small_state({{"format", Value("korvelin-live-states")}}), "not a session state"},
      {"another app", small_state({{"app", Value("kb")}}), "another app or schema"},
      {"another schema", small_state({{"schema", u(2)}}), "another app or schema"},
      {"a schema past 32 bits", small_state({{"schema", u((1ull << 32) + 1)}}), "another app or schema"},
      {"no schema", body({{"format", Value("korvelin-live-state")}, {"v", u(1)}, {"app", Value("ka")}}),
       "another app or schema"},
      {"a client without c", small_state({{"clients", Value(ValueArray{body({{"c", Value::signed_int(-1)}})})}}),
       "client id"},
      {"a log entry without q", small_state({{"log", Value(ValueArray{body({{"c", u(1)}})})}}), "log seq"},
      // The log's positions rise strictly from 1 and none lies past `seq` (q 9 of 9 imports, below).
      {"positions 10, 10, 2 of seq 3", log_state(3, {10, 10, 2}), "not a session state"},
      {"a position one past seq", log_state(3, {2, 4}), "not a session state"},
      {"a position given twice", log_state(9, {5, 5}), "not a session state"},
      {"a position going back", log_state(9, {5, 4}), "not a session state"},
      {"position 0", log_state(9, {0}), "not a session state"},
      {"a key that is a text", small_state({{"keys", array_of_text}}), "key"},
      {"an empty key", small_state({{"keys", Value(ValueArray{Value(ValueArray{})})}}), "key name"},
      {"a key named by a number", small_state({{"keys", Value(ValueArray{Value(ValueArray{u(1)})})}}), "key name"},
      {"a prop that is a text", small_state({{"props", array_of_text}}), "prop"},
      {"an empty prop", small_state({{"props", Value(ValueArray{Value(ValueArray{})})}}), "prop key"},
  };
  for (auto& c : cases) {
    auto got = import_of(c.state);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

// One record with many odd members that must still import: wrong types fall back to defaults,
// large numbers are cut or capped, and an unknown member is ignored.
TEST(LiveStateRecord, ImportDefaultsAndRules) {
  // Only the 32-byte ticket leads to a rejoin key: "h:4" exists below and "h:3" does not.
  auto ticket16 = Value(Bytes(16, 1));
  auto ticket32 = Value(Bytes(32, 2));
  auto state = small_state(
      {{"seq", u(9)},
       {"next_client", u((1ull << 32) + 1)},
       {"saved", Value("no map")},
       {"locks", Value(ValueArray{Value("b"), u(3), Value("a"), Value("b")})},
       {"people_limit", u(5000000)},
       {"clients",
        Value(ValueArray{
            body({{"c", u(3)}, {"ticket", ticket16}}),
            body({{"c", u(4)}, {"role", Value("viewer")}, {"ticket", ticket32}, {"of", u((1ull << 32) + 3)}}),
            body({{"c", u(3)}, {"name", Value("again")}, {"last_n", u(7)}})})},
       {"log",
        Value(ValueArray{body({{"q", u(8)}}), body({{"q", u(9)}, {"c", u(4)}, {"label", Value("l")}, {"ops", u(1)}})})},
       {"keys",
        Value(ValueArray{Value(ValueArray{Value("a")}), Value(ValueArray{Value("b"), u(5), u(2), Value(true), u(7)}),
                         Value(ValueArray{Value("c"), Value::signed_int(-4), Value("x"), u(1), u(0)})})},
       {"props", Value(ValueArray{Value(ValueArray{Value(std::string("b\0f", 3)), u(6)})})},
       {"extra", Value("ignored")}});
  auto got = import_of(state);
  ASSERT_TRUE(got.ok()) << got.error();
  auto& s = *got;
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.seq, 9u);
  // Client ids keep their low 32 bits, so 2^32 + 1 becomes 1; in the same way client 4's "of" of
  // 2^32 + 3 becomes 3.
  EXPECT_EQ(s.next_client, 1u);
  EXPECT_EQ(s.saved_q, 0u);
  EXPECT_EQ(s.saved_hash, "");
  // The number among the locks is skipped and the second "b" falls together with the first.
  EXPECT_EQ(s.locks, (std::set<std::string, std::less<>>{"a", "b"}));
  // 5000000 is lowered to the cap of one million.
  EXPECT_EQ(s.people_limit, 1000000u);

  // Three entries give two clients: the second entry for id 3 takes the place of the first, with
  // its name and last_n.
  ASSERT_EQ(s.clients.size(), 2u);
  auto& three = s.clients.at(3);
  EXPECT_EQ(three.role, LiveRole::editor);
  EXPECT_EQ(three.name, "again");
  EXPECT_EQ(three.last_n, 7u);
  EXPECT_TRUE(three.ticket.empty());
  // An imported client has no connection yet, so it starts as away.
  EXPECT_EQ(three.state, ClientState::away);
  EXPECT_EQ(three.via, "lan");
  auto& four = s.clients.at(4);
  EXPECT_EQ(four.role, LiveRole::viewer);
  EXPECT_EQ(four.of, 3u);
  EXPECT_EQ(four.ticket, Bytes(32, 2));
  EXPECT_EQ(find_key(s, "h:3"), nullptr);
  auto* rejoin = find_key(s, "h:4");
  ASSERT_NE(rejoin, nullptr);
  EXPECT_EQ(rejoin->kind, KeyKind::rejoin);
  EXPECT_EQ(rejoin->secret, Bytes(32, 2));
  // The context holds the session id, so the key belongs to this session's name.
  EXPECT_EQ(rejoin->context, "rejoin:s1");
  EXPECT_EQ(rejoin->expires, never_expires);

  ASSERT_EQ(s.log.size(), 2u);
  auto first = decode_envelope(*s.log[0].frame);
  auto second = decode_envelope(*s.log[1].frame);
  // The frame is built again from the entry, with a default for each member it lacked; "ops"
  // becomes a null value, not an empty list.
  EXPECT_EQ(first->b,
            body({{"c", u(0)}, {"n", u(0)}, {"label", Value("")}, {"ops", Value()}, {"touched", Value(ValueArray{})}}));
  EXPECT_EQ(second->q, 9u);
  EXPECT_EQ(second->c, 4u);
  // "ops" is passed on as it stands, even when it is a number.
  EXPECT_EQ(*msg_get(second->b, "ops"), u(1));

  // "a" has nothing but its name. "c" has a wrong type in each place: -4 and "x" read as 0 and the
  // number 1 is not taken for true. Its value revision of 0 leaves no entry in value_seqs, just
  // like an absent one.
  struct Key {
    const char* key;
    std::uint64_t seq;
    ClientId client;
    bool deleted;
    std::optional<std::uint64_t> value_seq;
  } keys[] = {{"a", 0, 0, false, {}}, {"b", 5, 2, true, 7}, {"c", 0, 0, false, {}}};
  for (auto& k : keys) {
    auto& e = s.doc_keys.at(k.key);
    EXPECT_EQ(e.seq, k.seq) << k.key;
    EXPECT_EQ(e.client, k.client) << k.key;
    EXPECT_EQ(e.deleted, k.deleted) << k.key;
    auto v = s.value_seqs.find(k.key);
    EXPECT_EQ(v == s.value_seqs.end() ? std::nullopt : std::optional(v->second), k.value_seq) << k.key;
  }
  EXPECT_EQ(s.props.at(std::string("b\0f", 3)).seq, 6u);
  EXPECT_EQ(s.props.at(std::string("b\0f", 3)).client, 0u);

  // The identity alone is enough for an import; the people limit and the next client id take the
  // values of a fresh session.
  auto bare = import_of(small_state());
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->people_limit, 20u);
  EXPECT_EQ(bare->next_client, 1u);
  // A record without a session id is accepted, unlike one without a schema.
  auto nameless =
      import_of(body({{"format", Value("korvelin-live-state")}, {"v", u(1)}, {"app", Value("ka")}, {"schema", u(1)}}));
  ASSERT_TRUE(nameless.ok());
  EXPECT_EQ(nameless->id, "");
}

// Two of seven invites survive. AC has no time left, AD's secret differs from its code, AE's
// secret is text and not binary, and the second AB repeats a tag already taken. AG differs from a
// good code just by its final U.
TEST(LiveStateRecord, ImportInvites) {
  auto invite = [](std::string code, Value secret, Value left, Value one_time = Value(true)) {
    return body({{"code", Value(code)},
                 {"secret", std::move(secret)},
                 {"one_time", std::move(one_time)},
                 {"left", std::move(left)}});
  };
  auto secret = [](std::string s) { return Value(Bytes(s.begin(), s.end())); };
  auto state = small_state({{"invites", Value(ValueArray{
                                            invite("AB-CDEFG", secret("CDEFG"), u(30000)),
                                            invite("AC-CDEFG", secret("CDEFG"), u(0)),
                                            invite("AD-CDEFG", secret("XXXXX"), u(100)),
                                            invite("AE-CDEFG", Value("CDEFG"), u(100)),
                                            invite("AB-ZZZZZ", secret("ZZZZZ"), u(100)),
                                            invite("af cdefg", secret("CDEFG"), u(100000000), u(1)),
                                            invite("AG-CDEFU", secret("CDEFU"), u(100)),
                                        })}});
  auto got = import_of(state);
  ASSERT_TRUE(got.ok()) << got.error();
  auto& s = *got;
  EXPECT_EQ(s.carried, (std::vector<std::string>{"AB", "AF"}));
  auto* ab = find_key(s, "AB");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->kind, KeyKind::code);
  EXPECT_EQ(ab->secret, Bytes({'C', 'D', 'E', 'F', 'G'}));
  EXPECT_EQ(ab->context, "lan:AB");
  EXPECT_EQ(ab->display, "AB-CDEFG");
  // The new session's clock starts at 0, so the time left is also the time of expiry.
  EXPECT_EQ(ab->expires, 30000u);
  EXPECT_TRUE(ab->one_time);
  auto* af = find_key(s, "AF");
  ASSERT_NE(af, nullptr);
  // The tag is normalized to "AF", but the display text stays as the record gave it.
  EXPECT_EQ(af->display, "af cdefg");
  // 100000000 is lowered to 86400000, which is 24 hours in milliseconds, and the ttl gets the same
  // value.
  EXPECT_EQ(af->expires, 86400000u);
  EXPECT_EQ(af->ttl, 86400000u);
  // The record gave the number 1 here, which does not count as true.
  EXPECT_FALSE(af->one_time);
}

// The cap belongs to the importing configuration, so a record from a session with a longer log is
// cut on the way in.
TEST(LiveStateRecord, TheImportedLogIsTrimmedLikeACommit) {
  ValueArray log;
  for (std::uint64_t q = 1; q <= 5; ++q) log.push_back(body({{"q", u(q)}}));
  auto config = Bare::open_config();
  config.log_cap = 3;
  SeededRandom random(2);
  auto got = import_live_state(config, small_state({{"log", Value(log)}, {"seq", u(5)}}), random);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->log.size(), 3u);
  // The oldest entries go first: of 1 to 5 with a cap of 3, positions 3, 4 and 5 remain.
  EXPECT_EQ(got->log.front().q, 3u);
}

// The session holds clients, keys, a property, locks, a saved mark and a ticket, so that a member
// lost on either way changes the second record.
TEST(LiveStateRecord, ExportImportExport) {
  Bare b;
  auto host = b.join(1, "host", {{"name", Value("H")}});
  auto x = b.join(2, "editor", {{"name", Value("X")}});
  b.edit(1, 1, {op("A", "c"), op("B")});
  b.edit(2, 1, {op("A", "p", "f")});
  b.edit(2, 2, {op("B", "d")});
  b.send(1, msg("lock", body({{"keys", texts({"L", "M"})}})));
  b.send(1, msg("save", body({{"hash", Value("h")}})));
  // These clients never paired, so the ticket is set by hand, with the 32 bytes an import needs to
  // keep it.
  b.s.clients.at(x).ticket = Bytes(32, 7);
  (void)host;
  auto first = encode_value(b.state());
  auto decoded = decode_value(first);
  ASSERT_TRUE(decoded.ok());
  // The seed differs from the one in Bare, so a value drawn anew during import instead of read
  // from the record would show as a difference.
  SeededRandom random(3);
  auto again = import_live_state(Bare::open_config(), decoded->value, random);
  ASSERT_TRUE(again.ok()) << again.error();
  // The clients were connected in the first session and are away in the second, yet the bytes must
  // agree: the record does not tell the two apart.
  EXPECT_EQ(to_hex(encode_value(encode_live_state(*again, {}))), to_hex(first));
}

}  // namespace
}  // namespace kl::live::test
