// A model test of the live session's document through its driver: a host window, a validating
// replica and editors that paired keep a document built only from what reaches them (commits,
// snapshots the provider serializes from its own copy, "revs"), send random edits with bases
// from their own view (some stale), answer validations at random, save, hand over and leave. A
// hand-over that moves, or an export, goes on in a session started from the state record: the
// target's window (or the host window) as host, everybody else back on its rejoin key, and each
// author sending again its edits the state did not account for.
// After every step: positions consecutive, every edit answered at most once and, while not
// answered, still on its way in the session unless its author left; every committed base right
// for the stream before it, no commit on a key then locked or held by another, every caught-up
// document equal to the host window's, and export, import, export giving the same bytes. At the
// end of a run every edit is answered exactly once, unless its author left or a hand-over that
// never moved froze it. RC_PARAMS (set by CTest) fixes the seed and bounds the runs.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <array>
#include <set>

#include "live/crypto/labels.hpp"

#include "live/document_room.hpp"

namespace kl::live::test {
namespace {

const std::array<std::string, 4> key_pool{"a", "b", "c", "d"};

struct Entry {
  Value value;
  std::uint64_t seq = 0;
  std::uint64_t value_seq = 0;
  bool deleted = false;
  bool operator==(const Entry&) const = default;
};

struct Prop {
  Value value;
  std::uint64_t seq = 0;
  bool operator==(const Prop&) const = default;
};

// One participant's copy: what commits, snapshots and revisions told it.
struct Doc {
  std::map<std::string, Entry> keys;
  std::map<std::string, Prop> props;  // key, byte 0, field
  std::uint64_t q = 0;
  bool ready = false;
  Bytes pending;  // snapshot chunks so far

  bool same_content(const Doc& o) const { return keys == o.keys && props == o.props && q == o.q; }

  Bytes serialize() const {
    ValueArray k, p;
    for (const auto& [key, e] : keys) {
      k.push_back(Value(ValueArray{Value(key), e.value, u(e.seq), u(e.value_seq), Value(e.deleted)}));
    }
    for (const auto& [name, prop] : props) p.push_back(Value(ValueArray{Value(name), prop.value, u(prop.seq)}));
    return encode_value(Value(ValueArray{Value(k), Value(p)}));
  }
  void load(ByteView data, std::uint64_t at) {
    keys.clear();
    props.clear();
    q = at;
    ready = true;
    if (data.empty()) return;
    auto tree = decode_value(data);
    RC_ASSERT(tree.ok());
    auto parts = tree->value.ref().as_array();
    for (auto e : parts[0].as_array()) {
      auto f = e.as_array();
      keys[std::string(*f[0].as_text())] =
          Entry{Value(f[1]), *f[2].as_unsigned(), *f[3].as_unsigned(), *f[4].as_bool()};
    }
    for (auto e : parts[1].as_array()) {
      auto f = e.as_array();
      props[std::string(*f[0].as_text())] = Prop{Value(f[1]), *f[2].as_unsigned()};
    }
  }
  // One commit: the kinds' effects, with the values the edit carried in `ops`, one per operation.
  void apply(const Envelope& commit) {
    RC_ASSERT(commit.q == q + 1);
    q = commit.q;
    auto values = msg_get(commit.b, "ops")->as_array();
    std::size_t i = 0;
    for (auto op : msg_get_array(commit.b, "touched")) {
      std::string key(*msg_get_str(op, "k"));
      std::string kind(*msg_get_str(op, "m"));
      Value value = i < values.size() ? Value(values[i]) : Value();
      ++i;
      if (kind == "r") continue;
      auto& e = keys[key];
      e.seq = q;
      if (kind == "p") {
        if (auto f = msg_get_str(op, "f")) props[key + '\0' + std::string(*f)] = Prop{value, q};
        continue;
      }
      e.deleted = kind == "d";
      e.value = kind == "d" ? Value() : value;
      e.value_seq = q;
      if (kind == "c") std::erase_if(props, [&](const auto& p) { return p.first.starts_with(key + '\0'); });
    }
  }
};

struct SentOp {
  std::string key;
  std::string kind;
  std::optional<std::uint64_t> base;
  std::optional<std::string> field;
  bool guard = false;
};

struct Side {
  Side() : w(token_config(), 7) {
    host = &w.host();
    docs[host].ready = true;
    replica = &test::replica(w);
    docs[replica].ready = true;
    for (int i = 0; i < 2; ++i) join();
  }

  // A joiner pairs with a new code, says hello and is approved; every message on the way is
  // absorbed, so a snapshot request to the host window is answered.
  void join() {
    (void)host->send(msg("invite"));
    absorb({});
    auto& j = w.connect();
    if (!j.pair_code(code)) return;
    editors.push_back(&j);
    (void)j.send(msg("hello", hello_body("editor")));
    tickets[w.client_of(j)] = j.ticket();
    absorb({});
    (void)host->send(msg("approve", body({{"c", u(w.client_of(j))}})));
    absorb({});
  }

  // Every peer reads what reached it; the host window and the replica answer snapshot requests
  // from their own copies. `before` is the session's locks and holds before the step.
  void absorb(const std::pair<std::set<std::string>, std::map<std::string, ClientId>>& before) {
    for (bool more = true; more;) {
      more = false;
      for (auto* j : peers()) more = read(j, before) || more;
    }
  }

  bool read(Joiner* j, const std::pair<std::set<std::string>, std::map<std::string, ClientId>>& before) {
    auto& doc = docs[j];
    auto got = j->read();
    {
      for (auto& e : got) {
        if (e.t == "welcome") {
          // Back from where it left off: it keeps its copy and takes the commits after it.
          auto catchup = *msg_get_str(e.b, "catchup");
          if (catchup == "snapshot") doc = Doc{};
          if (catchup == "none") doc.ready = true;
          welcomes[j] = e;
        } else if (e.t == "handover") {
          auto& state = handed[j];
          if (msg_get_u64(e.b, "i") == 0u) state.clear();
          auto data = *msg_get(e.b, "data")->as_binary();
          state.insert(state.end(), data.begin(), data.end());
        } else if (e.t == "moved") {
          if (auto ticket = msg_get(e.b, "ticket")) {
            auto bytes = *ticket->as_binary();
            tickets[w.client_of(*j)] = Bytes(bytes.begin(), bytes.end());
          }
        } else if (e.t == "snapreq") {
          // Serialized now, sent later: the commits between must follow it.
          auto to = msg_get_u64(e.b, "for");
          snapshots.emplace_back(
              j, msg("snap", body({{"for", u(*to)}, {"q", u(doc.q)}, {"data", Value(doc.serialize())}})));
        } else if (e.t == "snap") {
          auto of = *msg_get_u64(e.b, "of");
          auto data = msg_get(e.b, "data");
          if (of == 0) {
            doc.load({}, 0);
            continue;
          }
          if (auto bytes = data ? data->as_binary() : std::nullopt)
            doc.pending.insert(doc.pending.end(), bytes->begin(), bytes->end());
          if (*msg_get_u64(e.b, "i") + 1 == of) {
            auto whole = std::move(doc.pending);
            doc.load(whole, e.q);
          }
        } else if (e.t == "revs") {
          RC_ASSERT(!doc.ready);
        } else if (e.t == "commit") {
          if (j == host) check_commit(e, before);
          // Each position is one answer, whoever sees it first (a replay is seen again).
          if (e.q > answered_to) {
            answered_to = e.q;
            answered(e.c, e.n);
          }
          if (!doc.ready) continue;
          if (e.q <= doc.q) continue;  // resent after the snapshot that already held it
          doc.apply(e);
        } else if (e.t == "code") {
          code = std::string(*msg_get_str(e.b, "code"));
        }
        if (e.t == "refuse") answered(w.client_of(*j), e.n);
        if (e.t == "validate") validations.push_back(e);
      }
    }
    return !got.empty();
  }

  void answered(ClientId c, std::uint64_t n) { RC_ASSERT(++answers[std::pair(c, n)] == 1); }

  // The host window's copy is the stream: each base must match it as the checks read it.
  void check_commit(const Envelope& commit,
                    const std::pair<std::set<std::string>, std::map<std::string, ClientId>>& before) {
    auto& doc = docs[host];
    auto sent = edits.find({commit.c, commit.n});
    if (sent == edits.end()) return;
    for (const auto& op : sent->second.ops) {
      RC_ASSERT(!before.first.contains(op.key));
      auto holder = before.second.find(op.key);
      bool hold_checked = op.kind == "d" || op.kind == "s" || (op.kind == "r" && op.guard);
      if (hold_checked && holder != before.second.end()) RC_ASSERT(holder->second == commit.c);
      auto e = doc.keys.find(op.key);
      if (!op.base) continue;
      if (op.kind == "d") {
        if (e != doc.keys.end()) RC_ASSERT(e->second.value_seq <= *op.base);
      } else if (op.kind == "p") {
        if (!op.field) continue;
        auto p = doc.props.find(op.key + '\0' + *op.field);
        RC_ASSERT((p == doc.props.end() ? 0 : p->second.seq) == *op.base);
      } else if (op.kind != "c") {
        RC_ASSERT((e == doc.keys.end() ? 0 : e->second.seq) == *op.base);
      }
    }
  }

  std::vector<Joiner*> peers() {
    std::vector<Joiner*> out{host, replica};
    out.insert(out.end(), editors.begin(), editors.end());
    return out;
  }

  void check() {
    auto& s = w.s();
    // Every caught-up copy of a participant still in equals the host window's.
    auto& reference = docs[host];
    if (!s.ended && reference.ready) {
      RC_ASSERT(reference.q == s.seq);
      for (auto* j : peers()) {
        auto* c = find_conn(s, j->conn());
        if (!c || !c->joined || s.clients.at(c->client).state != ClientState::in) continue;
        auto& doc = docs[j];
        if (doc.ready) RC_ASSERT(doc.same_content(reference));
      }
    }
    // An edit not answered yet is still on its way: in its author's list, the queue or
    // validation. Only an author that left may have lost it.
    for (const auto& [key, sent] : edits) {
      if (answers.contains(key) || gone.contains(key.first)) continue;
      RC_ASSERT(on_its_way(key.first, key.second));
    }
    if (!s.log.empty()) RC_ASSERT(s.log.back().q == s.seq);
    for (std::size_t i = 1; i < s.log.size(); ++i) RC_ASSERT(s.log[i].q == s.log[i - 1].q + 1);
    auto first = encode_value(encode_live_state(s, {}));
    auto tree = decode_value(first);
    RC_ASSERT(tree.ok());
    SeededRandom random(3);
    auto again = import_live_state(token_config(), tree->value, random);
    RC_ASSERT(again.ok());
    RC_ASSERT(encode_value(encode_live_state(*again, {})) == first);
  }

  // The end of a run: claims are dropped, the validator agrees to everything and time passes
  // until nothing is on its way any more (or an offer that stands keeps it).
  void settle() {
    auto& s = w.s();
    (void)host->send(msg("unlock", body({{"keys", texts({key_pool.begin(), key_pool.end()})}})));
    for (auto* j : peers()) (void)j->send(msg("release", body({{"keys", texts({key_pool.begin(), key_pool.end()})}})));
    absorb({});
    for (int round = 0; round < 200 && !s.handover && waiting(); ++round) {
      if (!validations.empty()) {
        auto& v = validations.back();
        (void)replica->send(msg(
            "valid", body({{"n", u(*msg_get_u64(v.b, "n"))}, {"c", u(*msg_get_u64(v.b, "c"))}, {"ok", Value(true)}})));
        validations.clear();
      }
      w.now += 1000;
      for (auto* j : peers()) (void)j->send(msg("pong"));
      (void)w.driver->tick(w.now);
      absorb({});
      check();
    }
  }

  bool waiting() {
    for (const auto& [key, sent] : edits) {
      if (!answers.contains(key) && !gone.contains(key.first)) return true;
    }
    return false;
  }

  bool on_its_way(ClientId c, std::uint64_t n) {
    auto& s = w.s();
    auto is = [&](const EditEntry& e) { return e.c == c && e.n == n; };
    if (s.validating && is(*s.validating)) return true;
    if (std::any_of(s.edit_queue.begin(), s.edit_queue.end(), is)) return true;
    auto* client = find_client(s, c);
    return client &&
           std::any_of(client->edits.begin(), client->edits.end(), [&](const Envelope& e) { return e.n == n; });
  }

  // Everybody still in goes on in the session the state record starts: the new host's window
  // (the target's, or the host window's on an export) on the window's own transport, everybody
  // else on its rejoin key with its ticket, then a new replica with the session token. Each
  // author sends again, in order, its edits the new session's welcome does not account for.
  void move_to(ByteView state, std::optional<ClientId> target) {
    auto tree = decode_value(state);
    RC_ASSERT(tree.ok());
    auto& old = w.s();
    std::vector<std::pair<Joiner*, ClientId>> staying;
    for (auto* j : peers()) {
      if (j == replica) continue;
      auto id = w.client_of(*j);
      if (id == 0) continue;
      staying.emplace_back(j, id);
    }
    auto old_host = w.client_of(*host);
    auto new_host = target.value_or(old_host);
    std::map<ClientId, std::string> tokens;
    for (auto [j, id] : staying) tokens[id] = old.clients.at(id).token;
    RC_ASSERT(w.adopt(tree->value).ok());
    auto& s = w.s();
    RC_ASSERT(s.clients.at(new_host).role == LiveRole::host);
    if (target) RC_ASSERT(s.clients.at(old_host).role == LiveRole::editor);
    validations.clear();
    snapshots.clear();

    std::vector<Joiner*> moved_editors;
    Joiner* moved_host = nullptr;
    for (auto [j, id] : staying) {
      // Joined after the state was written: it has no place to go back to.
      if (!s.clients.contains(id)) {
        gone.insert(id);
        continue;
      }
      Joiner* back = nullptr;
      if (id == new_host) {
        back = &w.connect("local", true);
        moved_host = back;
      } else {
        back = &w.connect();
        RC_ASSERT(back->pair(rejoin_kid(id), tickets.at(id), std::string(labels::rejoin_context) + s.id));
        moved_editors.push_back(back);
      }
      auto& doc = docs[back];
      doc = docs[j];
      if (!doc.ready) doc = Doc{{}, {}, 0, true, {}};
      (void)back->send(msg(
          "hello",
          hello_body("editor", {{"resume", body({{"c", u(id)}, {"token", Value(tokens.at(id))}, {"q", u(doc.q)}})}})));
      RC_ASSERT(w.client_of(*back) == id);
    }
    RC_ASSERT(moved_host != nullptr);
    host = moved_host;
    editors = moved_editors;
    auto* old_replica = replica;
    replica = &test::replica(w);
    docs[replica] = docs[old_replica];
    absorb({});

    for (auto* j : peers()) {
      if (j == replica) continue;
      auto id = w.client_of(*j);
      auto last_n = *msg_get_u64(welcomes.at(j).b, "last_n");
      for (auto& [key, sent] : edits) {
        if (key.first != id || answers.contains(key)) continue;
        RC_ASSERT(key.second > last_n);
        (void)j->send(sent.envelope);
      }
    }
  }

  std::pair<std::set<std::string>, std::map<std::string, ClientId>> claims() {
    std::set<std::string> locks(w.s().locks.begin(), w.s().locks.end());
    std::map<std::string, ClientId> holds;
    for (const auto& [k, h] : w.s().holds) holds[k] = h.client;
    return {locks, holds};
  }

  struct Sent {
    std::vector<SentOp> ops;
    Envelope envelope;
  };

  World w;
  Joiner* host = nullptr;
  Joiner* replica = nullptr;
  std::vector<Joiner*> editors;
  std::map<Joiner*, Doc> docs;
  std::map<std::pair<ClientId, std::uint64_t>, Sent> edits;
  std::map<std::pair<ClientId, std::uint64_t>, int> answers;
  std::uint64_t answered_to = 0;  // the last position counted as an answer
  std::set<ClientId> gone;        // authors that left, or had no place in a new session
  std::map<ClientId, Bytes> tickets;
  std::map<Joiner*, Envelope> welcomes;
  std::map<Joiner*, Bytes> handed;  // hand-over chunks so far
  std::map<ClientId, std::uint64_t> next_n;
  std::vector<Envelope> validations;
  std::vector<std::pair<Joiner*, Envelope>> snapshots;  // prepared by a provider, not sent yet
  std::string code;
};

struct Model {};

struct Step : rc::state::Command<Model, Side> {
  void run(const Model&, Side& side) const override {
    auto before = side.claims();
    act(side);
    side.absorb(before);
    side.check();
  }
  virtual void act(Side& side) const = 0;
};

struct Edit : Step {
  std::size_t who = *rc::gen::inRange<std::size_t>(0, 8);
  std::vector<std::tuple<std::size_t, char, int, bool>> ops =
      *rc::gen::container<std::vector<std::tuple<std::size_t, char, int, bool>>>(rc::gen::tuple(
          rc::gen::inRange<std::size_t>(0, key_pool.size()), rc::gen::element('s', 's', 'c', 'd', 'p', 'r', 'x'),
          rc::gen::element(0, 0, 0, -1, 1, 2), rc::gen::arbitrary<bool>()));
  void act(Side& side) const override {
    auto peers = side.peers();
    auto* j = who % 3 == 0 || side.editors.empty() ? side.host : peers[2 + who % (peers.size() - 2)];
    auto id = side.w.client_of(*j);
    if (id == 0) return;
    auto& doc = side.docs[j];
    ValueArray touched, values;
    std::vector<SentOp> sent;
    for (auto [k, kind, stale, guard] : ops) {
      SentOp op{key_pool[k], std::string(1, kind), std::nullopt, std::nullopt, guard};
      auto e = doc.keys.find(op.key);
      std::uint64_t rev = e == doc.keys.end() ? 0 : (kind == 'd' ? e->second.value_seq : e->second.seq);
      if (kind == 'p') {
        op.field = guard ? "f" : "g";
        auto p = doc.props.find(op.key + '\0' + *op.field);
        rev = p == doc.props.end() ? 0 : p->second.seq;
      }
      // 2: no base at all; -1 and 1: a revision that is off by one.
      if (stale != 2) op.base = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(rev) + stale));
      std::vector<std::pair<std::string, Value>> pairs{{"k", Value(op.key)}, {"m", Value(op.kind)}};
      if (op.base) pairs.emplace_back("r", u(*op.base));
      if (op.field) pairs.emplace_back("f", Value(*op.field));
      if (guard) pairs.emplace_back("g", Value(true));
      touched.push_back(body(pairs));
      values.push_back(u(side.next_n[id] * 10 + values.size()));
      sent.push_back(std::move(op));
    }
    auto n = ++side.next_n[id];
    auto e = msg("edit", body({{"label", Value("e")}, {"touched", Value(touched)}, {"ops", Value(values)}}));
    e.n = n;
    side.edits[{id, n}] = {std::move(sent), e};
    (void)j->send(e);
  }
  void show(std::ostream& os) const override { os << "Edit by " << who << " of " << ops.size(); }
};

struct Validate : Step {
  int how = *rc::gen::element(0, 0, 1, 2);  // ok, refuse, another edit's number
  void act(Side& side) const override {
    if (side.validations.empty()) return;
    auto v = side.validations.back();
    side.validations.clear();
    auto n = *msg_get_u64(v.b, "n") + (how == 2 ? 1000 : 0);
    (void)side.replica->send(
        msg("valid",
            body({{"n", u(n)}, {"c", u(*msg_get_u64(v.b, "c"))}, {"ok", Value(how == 0)}, {"reason", Value("no")}})));
  }
  void show(std::ostream& os) const override { os << "Validate " << how; }
};

struct Serve : Step {
  void act(Side& side) const override {
    auto ready = std::move(side.snapshots);
    side.snapshots.clear();
    for (auto& [provider, snap] : ready) (void)provider->send(snap);
  }
  void show(std::ostream& os) const override { os << "Serve"; }
};

struct Claim : Step {
  std::size_t who = *rc::gen::inRange<std::size_t>(0, 8);
  std::size_t key = *rc::gen::inRange<std::size_t>(0, key_pool.size());
  std::string kind = *rc::gen::element<std::string>("hold", "hold", "release", "lock", "unlock");
  void act(Side& side) const override {
    auto peers = side.peers();
    auto* j =
        kind == "lock" || kind == "unlock" || side.editors.empty() ? side.host : peers[2 + who % (peers.size() - 2)];
    (void)j->send(msg(kind, body({{"keys", texts({key_pool[key]})}})));
  }
  void show(std::ostream& os) const override { os << "Claim " << kind << " " << key_pool[key]; }
};

struct Save : Step {
  void act(Side& side) const override { (void)side.host->send(msg("save", body({{"hash", Value("h")}}))); }
  void show(std::ostream& os) const override { os << "Save"; }
};

struct Join : Step {
  void act(Side& side) const override {
    if (side.editors.size() >= 5 || side.w.s().ended) return;
    side.join();
  }
  void show(std::ostream& os) const override { os << "Join"; }
};

// The host offers the session to an editor whose copy is caught up; on `moved` the target
// reports its new session (started from the chunks it was handed) and everybody goes there. An
// offer that stands is completed by a later step that moves.
struct Handover : Step {
  std::size_t to = *rc::gen::inRange<std::size_t>(0, 8);
  bool moved = *rc::gen::arbitrary<bool>();
  void act(Side& side) const override {
    if (!side.w.s().handover) {
      if (side.editors.empty()) return;
      auto* target = side.editors[to % side.editors.size()];
      if (!side.docs[target].ready) return;
      (void)side.host->send(msg("handover", body({{"to", u(side.w.client_of(*target))}})));
      side.absorb({});
    }
    auto& offer = side.w.s().handover;
    if (!moved || !offer || offer->state != HandoverState::offered) return;
    auto t = offer->to;
    auto at =
        std::find_if(side.editors.begin(), side.editors.end(), [&](Joiner* j) { return side.w.client_of(*j) == t; });
    RC_ASSERT(at != side.editors.end());
    auto state = side.handed.at(*at);
    (void)(*at)->send(msg("moved", body({{"addrs", texts({"10.0.0.2"})}, {"port", u(4000)}})));
    side.absorb({});
    side.move_to(state, t);
  }
  void show(std::ostream& os) const override { os << "Handover " << to << " moved " << moved; }
};

// The host window exports the session and starts a new one from the record.
struct Export : Step {
  void act(Side& side) const override { side.move_to(encode_value(encode_live_state(side.w.s(), {})), {}); }
  void show(std::ostream& os) const override { os << "Export"; }
};

struct Leave : Step {
  std::size_t who = *rc::gen::inRange<std::size_t>(0, 8);
  void act(Side& side) const override {
    if (side.editors.size() <= 1) return;
    auto at = side.editors.begin() + std::ptrdiff_t(who % side.editors.size());
    side.gone.insert(side.w.client_of(**at));
    (void)(*at)->send(msg("bye"));
    (*at)->read();
    side.editors.erase(at);
  }
  void show(std::ostream& os) const override { os << "Leave " << who; }
};

struct Clock : Step {
  std::uint64_t jump = *rc::gen::element<std::uint64_t>(8, 100, 500, 2000, 5000, 10001);
  void act(Side& side) const override {
    side.w.now += jump;
    for (auto* j : side.peers()) (void)j->send(msg("pong"));
    (void)side.w.driver->tick(side.w.now);
  }
  void show(std::ostream& os) const override { os << "Clock +" << jump; }
};

RC_GTEST_PROP(LiveDocumentModel, EveryStepKeepsTheDocumentWhole, ()) {
  Model model;
  Side side;
  rc::state::check(model, side,
                   rc::state::gen::execOneOfWithArgs<Edit, Edit, Edit, Edit, Validate, Validate, Serve, Claim, Save,
                                                     Join, Handover, Export, Leave, Clock, Clock>());
  side.settle();
  // Every edit was answered once, unless its author left or an offer that never moved froze it.
  for (const auto& [key, sent] : side.edits) {
    if (side.answers.contains(key) || side.gone.contains(key.first)) continue;
    RC_ASSERT(side.w.s().handover.has_value());
    RC_ASSERT(side.on_its_way(key.first, key.second));
  }
}

}  // namespace
}  // namespace kl::live::test
