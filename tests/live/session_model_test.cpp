// A model test of the live session through its driver: a host window and many peers doing
// random invites, pairings (right, wrong, abandoned), hellos, resumes, host control, holds,
// locks, presence, byes, drops, clock jumps and the end. Every step runs on two worlds made from
// the same seed, and after every step the sessions' invariants, each peer's own view and the
// frames on the wire are checked. RC_PARAMS (set by CTest) fixes the seed and bounds the runs.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <array>
#include <set>

#include "live/crypto/labels.hpp"
#include "live/session_world.hpp"

namespace kl::live::test {
namespace {

// What one welcome handed out, kept so that Resume can present it later. Each welcome adds an
// entry and none is removed, so tokens from earlier welcomes of the same client are tried too. An
// empty ticket makes Resume pair with an invite code instead.
struct Identity {
  ClientId id = 0;
  std::string token;
  Bytes ticket;
};

// What one peer knows, built from its own messages only.
struct PeerView {
  ClientId self = 0;
  std::map<ClientId, std::string> roles;  // "" when it was told only that the peer is back
  std::map<std::string, ClientId> holds;
  std::set<std::string> locks;
};

// Five keys are few enough that peers often ask for the same one. Hold draws indexes from 0 up to
// but not including 5, so a change of this size has to be made there too.
const std::array<std::string, 5> key_pool{"a", "b", "c", "d", "e"};

// One world with its peers and what they have been told. The commands rely on the host window
// being peers[0], which the constructor ensures by connecting it before any other. Peers are never
// taken out of the list, so later commands also send through connections that have closed.
struct Side {
  explicit Side(LiveServerConfig config) : w(std::move(config), 2024) {
    auto& host = w.connect("local", true);
    // Faults are left in the joiner's own list, where check() asserts that there are none.
    host.report_faults = false;
    peers.push_back(&host);
    (void)host.send(msg("hello", hello_body("host")));
    absorb();
  }

  Joiner& connect() {
    auto& j = w.connect();
    j.report_faults = false;
    peers.push_back(&j);
    return j;
  }
  // A peer other than the host window, when there is one.
  Joiner& peer(std::size_t i) { return peers.size() == 1 ? *peers[0] : *peers[1 + i % (peers.size() - 1)]; }
  Joiner& host() { return *peers[0]; }

  // Every peer reads what reached it and updates its view.
  void absorb() {
    // Reading takes the messages off each joiner in the order they came, and the view is kept by
    // connection. A client that resumes on a new connection therefore starts from an empty view
    // and must learn everything from its new welcome.
    for (auto* j : peers) {
      auto& v = views[j->conn()];
      for (auto& e : j->read()) {
        if (e.t == "welcome") {
          // A welcome carries the full state, so the old view is dropped, not merged. Anything the
          // welcome left out then shows up as a difference in check().
          v = PeerView{};
          v.self = ClientId(*msg_get_u64(e.b, "c"));
          for (auto p : msg_get_array(e.b, "peers")) {
            v.roles[ClientId(*msg_get_u64(p, "c"))] = std::string(*msg_get_str(p, "role"));
          }
          for (auto [k, c] : msg_get(e.b, "holds")->as_map())
            v.holds[std::string(*k.as_text())] = ClientId(*c.as_unsigned());
          for (auto k : msg_get_array(e.b, "locks")) v.locks.insert(std::string(*k.as_text()));
          identities.push_back({v.self, std::string(*msg_get_str(e.b, "token")), j->ticket()});
        } else if (e.t == "peer") {
          auto c = ClientId(*msg_get_u64(e.b, "c"));
          auto state = *msg_get_str(e.b, "state");
          // A peer's own notices are skipped because roles lists the others only, as does the set
          // it is compared with.
          if (c == v.self) continue;
          if (state == "in" || state == "role") {
            v.roles[c] = std::string(*msg_get_str(e.b, "role"));
          } else if (state == "back") {
            // This notice is read without a role. A role already known is kept; otherwise the
            // empty text marks it unknown, and check() then compares the id but not the role.
            v.roles.try_emplace(c, "");
          } else {
            // Every other state counts as gone, since the session side of the comparison lists
            // only clients that are in.
            v.roles.erase(c);
          }
        } else if (e.t == "holds") {
          // Set is applied before clear, so a key named in both ends up free.
          for (auto [k, c] : msg_get(e.b, "set")->as_map())
            v.holds[std::string(*k.as_text())] = ClientId(*c.as_unsigned());
          for (auto k : msg_get_array(e.b, "clear")) v.holds.erase(std::string(*k.as_text()));
        } else if (e.t == "locks") {
          for (auto k : msg_get_array(e.b, "add")) v.locks.insert(std::string(*k.as_text()));
          for (auto k : msg_get_array(e.b, "del")) v.locks.erase(std::string(*k.as_text()));
        } else if (e.t == "code") {
          codes.emplace_back(*msg_get_str(e.b, "code"));
        } else if (e.t == "code-gone") {
          auto kid = *msg_get_str(e.b, "kid");
          // The notice names only the key id, so each shown code is parsed and its tag compared.
          // Uninvite, Pair and Resume then pick from codes that the host still shows.
          std::erase_if(codes, [&](const std::string& c) { return parse_code(c)->tag == kid; });
        } else if (e.t == "assistant-key" && msg_get(e.b, "kid")) {
          // The latest key replaces the one before. It is not cleared after use, so JoinAssistant
          // may try the same key more than once.
          assistant_key = e;
        }
      }
    }
  }

  // Takes the session first, then each admitted peer's view, then the whole wire. It must run
  // after absorb(), or the views would lag behind the session and differ for no fault of its own.
  void check() {
    auto& s = w.s();
    for (const auto& [id, c] : s.clients) {
      // The link between client and connection is checked from both ends. This loop goes from the
      // client to its connection; the next goes back, which catches a joined connection whose
      // client has moved to another one.
      if (c.conn) {
        auto it = s.conns.find(*c.conn);
        RC_ASSERT(it != s.conns.end());
        RC_ASSERT(it->second.joined);
        RC_ASSERT(it->second.client == id);
      }
      // Away and having no connection must mean the same thing: neither may occur without the
      // other.
      RC_ASSERT((c.state == ClientState::away) == !c.conn.has_value());
    }
    for (const auto& [conn, c] : s.conns) {
      if (!c.joined) continue;
      auto* client = find_client(s, c.client);
      RC_ASSERT(client != nullptr);
      RC_ASSERT(client->conn == conn);
    }
    int hosts = 0;
    // The sum adds one for each host that is not away. An away host beside a present one gives 1,
    // which is allowed; two present ones give 2 and fail.
    for (const auto& [id, c] : s.clients) hosts += c.role == LiveRole::host && c.state != ClientState::away;
    RC_ASSERT(hosts <= 1);
    // Holders are looked at only while the session runs; nothing is asked of holds after the end.
    if (!s.ended) {
      for (const auto& [key, hold] : s.holds) {
        auto* holder = find_client(s, hold.client);
        RC_ASSERT(holder != nullptr);
        RC_ASSERT(holder->state == ClientState::in);
      }
    }
    for (const auto& [kid, key] : s.keys) {
      // The client id is the decimal text after the first two characters of the key id. A rejoin
      // key whose client is gone fails here, and a key id of another shape makes stoul throw.
      if (key.kind == KeyKind::rejoin) RC_ASSERT(find_client(s, ClientId(std::stoul(kid.substr(2)))) != nullptr);
    }
    if (s.ended) {
      RC_ASSERT(s.conns.empty());
      RC_ASSERT(s.keys.empty());
      // The driver must have let go of every connection ever made, including those that never said
      // hello.
      for (auto* j : peers) RC_ASSERT(!w.driver->has_peer(j->conn()));
    }
    for (auto* j : peers) {
      RC_ASSERT(j->faults.empty());
      auto* c = find_conn(s, j->conn());
      // Connections that are gone or have not joined are passed over, and so are clients not yet
      // in, since their views are not meant to match the session.
      if (!c || !c->joined) continue;
      auto& client = *find_client(s, c->client);
      if (client.state != ClientState::in) continue;
      auto& v = views[j->conn()];
      std::set<ClientId> expected, seen;
      for (const auto& [id, other] : s.clients) {
        // A peer should know of the others that are in, but not of itself or of any replica.
        if (id != client.id && other.state == ClientState::in && other.role != LiveRole::replica) expected.insert(id);
      }
      for (const auto& [id, role] : v.roles) {
        seen.insert(id);
        // The role is compared only for ids that should be there. An id that should not be there
        // is left to the set comparison below, and at() is not reached for a client that no longer
        // exists.
        if (!role.empty() && expected.contains(id)) RC_ASSERT(role == std::string(role_name(s.clients.at(id).role)));
      }
      RC_ASSERT(seen == expected);
      std::map<std::string, ClientId> holds;
      // The session keeps more for a hold than its client, so it is cut down to the key and client
      // that peers are told.
      for (const auto& [k, h] : s.holds) holds[k] = h.client;
      RC_ASSERT(v.holds == holds);
      RC_ASSERT(v.locks == std::set<std::string>(s.locks.begin(), s.locks.end()));
    }
    // Nothing goes to a connection after its close, nor after its outlet was dropped.
    std::set<ConnId> closed;
    // The wire is read again from its start at every step, since closed starts out empty each
    // time.
    for (std::size_t i = 0; i < w.wire.items.size(); ++i) {
      auto& item = w.wire.items[i];
      RC_ASSERT(!closed.contains(item.conn));
      auto dropped = w.wire.dropped_at.find(item.conn);
      // The recorded drop is a position in the wire: with 7, items 0 to 6 may belong to the
      // connection and item 7 onward may not.
      RC_ASSERT(dropped == w.wire.dropped_at.end() || i < dropped->second);
      // The close is added after its own check, so one close passes while a second one, or a frame
      // behind it, fails.
      if (std::holds_alternative<OutClose>(item.item)) closed.insert(item.conn);
    }
  }

  World w;
  std::vector<Joiner*> peers;
  std::map<ConnId, PeerView> views;
  std::vector<std::string> codes;  // as the host window shows them: announced and not gone
  std::vector<Identity> identities;
  std::optional<Envelope> assistant_key;
};

// The kinds are compared first, so the second item can be read as the kind of the first. Frames
// are compared by their bytes, not by the pointers, which differ between the two worlds.
bool same_item(const Wire::Item& a, const Wire::Item& b) {
  if (a.conn != b.conn || a.item.index() != b.item.index()) return false;
  if (auto* f = std::get_if<OutFrame>(&a.item)) return *f->bytes == *std::get<OutFrame>(b.item).bytes;
  return std::get<OutClose>(a.item).reason == std::get<OutClose>(b.item).reason;
}

// Both sides get the same configuration and, inside Side, the same seed. A difference between
// their wires then comes from something outside those inputs.
struct Sut {
  explicit Sut(const LiveServerConfig& config) : sides{Side(config), Side(config)} {}
  std::array<Side, 2> sides;
};

// Empty, since the checks read the real session. No command states a precondition either, so each
// act() has to cope with any state, such as no codes or no identities.
struct Model {};

// Each command acts the same on both sides, then checks both and compares their wires.
struct Step : rc::state::Command<Model, Sut> {
  // The order matters: act() puts messages on the wire, absorb() lets the views catch up, and
  // check() compares them. The wires are compared once both sides have passed.
  void run(const Model&, Sut& sut) const override {
    for (auto& side : sut.sides) {
      act(side);
      side.absorb();
      side.check();
    }
    auto& a = sut.sides[0].w.wire.items;
    auto& b = sut.sides[1].w.wire.items;
    RC_ASSERT(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) RC_ASSERT(same_item(a[i], b[i]));
  }
  // An act may take its choices only from the command's fields and the side. The fields are drawn
  // once, when the command is made, so both sides see the same values; a draw in here would set
  // them apart.
  virtual void act(Side& side) const = 0;
};

Envelope hello(std::string role, std::vector<std::pair<std::string, Value>> more = {}) {
  return msg("hello", hello_body(std::move(role), std::move(more)));
}

struct Invite : Step {
  bool one_time = *rc::gen::arbitrary<bool>();
  std::uint64_t ttl = *rc::gen::element<std::uint64_t>(0, 5000, 20000, 600000);
  void act(Side& side) const override {
    // A ttl of 0 is not sent as 0: the field is left out, which tries an invite without one.
    auto b = ttl ? body({{"one_time", Value(one_time)}, {"ttl", u(ttl)}}) : body({{"one_time", Value(one_time)}});
    (void)side.host().send(msg("invite", b));
  }
  void show(std::ostream& os) const override { os << "Invite " << one_time << " " << ttl; }
};

struct Uninvite : Step {
  bool all = *rc::gen::element(false, false, true);
  void act(Side& side) const override {
    // One draw in three withdraws everything. The other draws name the newest code, and fall back
    // to withdrawing everything when none is shown.
    if (all || side.codes.empty()) {
      (void)side.host().send(msg("uninvite"));
    } else {
      (void)side.host().send(msg("uninvite", body({{"kid", Value(parse_code(side.codes.back())->tag)}})));
    }
  }
  void show(std::ostream& os) const override { os << "Uninvite " << all; }
};

enum class Pairing : int { right, wrong, abandoned };

// Walks a new connection through pairing, hello and approval, and may stop after any stage. A
// connection left behind stays in the list, so later commands can act on one that is half paired.
struct Pair : Step {
  std::size_t code = *rc::gen::inRange<std::size_t>(0, 8);
  Pairing how = *rc::gen::element(Pairing::right, Pairing::right, Pairing::wrong, Pairing::abandoned);
  bool then_hello = *rc::gen::element(true, true, false);
  bool approve = *rc::gen::element(true, true, false);
  void act(Side& side) const override {
    auto& j = side.connect();
    // Without a code there is nothing to pair with, so a made-up first message for key id "00" is
    // sent to cover the answer to an unknown key.
    if (side.codes.empty()) {
      (void)j.send(msg("pake", body({{"kid", Value("00")}, {"m", Value(Bytes(33, 'A'))}})));
      return;
    }
    // The index wraps around the shown codes: with 3 of them, 7 picks number 1.
    auto c = *parse_code(side.codes[code % side.codes.size()]);
    if (!j.pake_start(c.tag, as_bytes(c.secret), "lan:" + c.tag)) return;
    if (how == Pairing::abandoned) return;
    if (!j.pake_finish(how == Pairing::right)) return;
    if (!then_hello) return;
    (void)j.send(hello("editor"));
    // The client id is looked up after the hello, because that is what makes the client.
    if (approve) (void)side.host().send(msg("approve", body({{"c", u(side.w.client_of(j))}})));
  }
  void show(std::ostream& os) const override {
    os << "Pair code " << code << " how " << int(how) << " hello " << then_hello << " approve " << approve;
  }
};

struct Hello : Step {
  // Side::peer() wraps this past the host: with 4 peers, 5 gives 1 + 5 % 3 = 3. The host itself is
  // chosen only when it is alone.
  std::size_t peer = *rc::gen::inRange<std::size_t>(0, 16);
  std::string role = *rc::gen::element<std::string>("editor", "viewer", "host");
  void act(Side& side) const override { (void)side.peer(peer).send(hello(role)); }
  void show(std::ostream& os) const override { os << "Hello " << peer << " " << role; }
};

// Comes back as an earlier client over a new connection: a trusted one that needs no pairing, one
// paired by the rejoin ticket, or one paired by the newest code. The old connection may still be
// open, so this also covers taking over a client that never left.
struct Resume : Step {
  std::size_t who = *rc::gen::inRange<std::size_t>(0, 16);
  bool by_rejoin = *rc::gen::arbitrary<bool>();
  bool trusted = *rc::gen::element(false, false, false, true);
  void act(Side& side) const override {
    if (side.identities.empty()) return;
    auto& id = side.identities[who % side.identities.size()];
    Joiner* j = nullptr;
    if (trusted) {
      j = &side.w.connect("local", true);
      j->report_faults = false;
      side.peers.push_back(j);
    } else {
      j = &side.connect();
      bool paired = false;
      if (by_rejoin && !id.ticket.empty()) {
        paired = j->pair(rejoin_kid(id.id), id.ticket, std::string(labels::rejoin_context) + side.w.s().id);
      } else if (!side.codes.empty()) {
        auto c = *parse_code(side.codes.back());
        paired = j->pair(c.tag, as_bytes(c.secret), "lan:" + c.tag);
      }
      // With no usable ticket or code, or after a failed pairing, no resume is sent and the
      // unpaired connection stays.
      if (!paired) return;
    }
    ValueArray holds;
    // Asks for three neighbouring keys, wrapping at the end: who 4 asks for e, a and b. They need
    // not be keys the client held, and others may hold them by now.
    for (std::size_t i = 0; i < 3; ++i) holds.emplace_back(key_pool[(who + i) % key_pool.size()]);
    (void)j->send(
        hello("editor", {{"resume", body({{"c", u(id.id)}, {"token", Value(id.token)}, {"holds", Value(holds)}})}}));
  }
  void show(std::ostream& os) const override {
    os << "Resume " << who << " rejoin " << by_rejoin << " trusted " << trusted;
  }
};

struct AskAssistant : Step {
  std::size_t peer = *rc::gen::inRange<std::size_t>(0, 16);
  void act(Side& side) const override { (void)side.peer(peer).send(msg("assistant")); }
  void show(std::ostream& os) const override { os << "AskAssistant " << peer; }
};

struct JoinAssistant : Step {
  void act(Side& side) const override {
    // Nothing to do until the host or a peer has been sent an assistant key.
    if (!side.assistant_key) return;
    auto& k = *side.assistant_key;
    auto& j = side.connect();
    auto kid = std::string(*msg_get_str(k.b, "kid"));
    auto secret = *msg_get(k.b, "secret")->as_binary();
    if (j.pair(kid, Bytes(secret.begin(), secret.end()), std::string(*msg_get_str(k.b, "context")))) {
      (void)j.send(hello("assistant"));
    }
  }
  void show(std::ostream& os) const override { os << "JoinAssistant"; }
};

struct Decide : Step {
  std::string kind = *rc::gen::element<std::string>("approve", "approve", "deny", "remove", "role");
  std::size_t target = *rc::gen::inRange<std::size_t>(0, 16);
  std::string role = *rc::gen::element<std::string>("", "editor", "viewer", "host");
  void act(Side& side) const override {
    auto& clients = side.w.s().clients;
    if (clients.empty()) return;
    auto it = clients.begin();
    // The target is picked from the session's own clients, which may be away, waiting or the host
    // itself. Both sides hold the same clients in the same order, so the index means the same
    // client on each.
    std::advance(it, target % clients.size());
    std::vector<std::pair<std::string, Value>> pairs{{"c", u(it->first)}};
    if (!role.empty()) pairs.emplace_back("role", Value(role));
    (void)side.host().send(msg(kind, body(pairs)));
  }
  void show(std::ostream& os) const override { os << "Decide " << kind << " " << target << " " << role; }
};

struct Limit : Step {
  std::uint64_t max = *rc::gen::element<std::uint64_t>(0, 1, 2, 5000000);
  void act(Side& side) const override { (void)side.host().send(msg("limit", body({{"max", u(max)}}))); }
  void show(std::ostream& os) const override { os << "Limit " << max; }
};

struct Hold : Step {
  std::size_t peer = *rc::gen::inRange<std::size_t>(0, 16);
  std::string kind = *rc::gen::element<std::string>("hold", "hold", "release", "lock", "unlock");
  // The list may be empty or name a key twice, and both are sent as they are.
  std::vector<std::size_t> keys = *rc::gen::container<std::vector<std::size_t>>(rc::gen::inRange<std::size_t>(0, 5));
  bool all = *rc::gen::arbitrary<bool>();
  void act(Side& side) const override {
    ValueArray k;
    for (auto i : keys) k.emplace_back(key_pool[i]);
    // The all flag counts only for release; the other kinds send their keys whatever it says.
    auto b = kind == "release" && all ? body({{"all", Value(true)}}) : body({{"keys", Value(k)}});
    (void)(kind == "lock" || kind == "unlock" ? side.host() : side.peer(peer)).send(msg(kind, b));
  }
  void show(std::ostream& os) const override {
    os << "Hold " << kind << " peer " << peer << " all " << all << " keys";
    for (auto k : keys) os << " " << key_pool[k];
  }
};

struct Presence : Step {
  std::size_t peer = *rc::gen::inRange<std::size_t>(0, 16);
  void act(Side& side) const override { (void)side.peer(peer).send(msg("presence", body({{"x", u(peer)}}))); }
  void show(std::ostream& os) const override { os << "Presence " << peer; }
};

struct Leave : Step {
  std::size_t peer = *rc::gen::inRange<std::size_t>(0, 16);
  // A bye is a message, a drop tells the driver that the connection went without one, and garbage
  // is two raw bytes in place of a message.
  std::string how = *rc::gen::element<std::string>("bye", "drop", "drop", "garbage");
  void act(Side& side) const override {
    auto& j = side.peer(peer);
    if (how == "bye") {
      (void)j.send(msg("bye"));
    } else if (how == "drop") {
      (void)side.w.driver->peer_gone(j.conn(), side.w.now);
    } else {
      (void)j.send_raw(Bytes{0x01, 0x02});
    }
  }
  void show(std::ostream& os) const override { os << "Leave " << peer << " " << how; }
};

struct Clock : Step {
  // The fixed jumps give exact values that a plain range would seldom hit; the range covers what
  // lies between them.
  std::uint64_t jump = *rc::gen::oneOf(rc::gen::element<std::uint64_t>(8, 16, 2000, 6001, 10001, 30001, 60000, 600001),
                                       rc::gen::inRange<std::uint64_t>(8, 700001));
  bool heard = *rc::gen::arbitrary<bool>();
  void act(Side& side) const override {
    // Time moves before the pongs are sent, so they count as heard at the new time, and the tick
    // then judges silence from there.
    side.w.now += jump;
    // Live peers answer before the tick, as a page answering pings would.
    if (heard) {
      for (auto* j : side.peers) {
        if (side.w.driver->has_peer(j->conn())) (void)j->send(msg("pong"));
      }
    }
    (void)side.w.driver->tick(side.w.now);
  }
  void show(std::ostream& os) const override { os << "Clock +" << jump << " heard " << heard; }
};

// A connection that skips pairing with the session token, when the session has one.
struct TokenHello : Step {
  std::string role = *rc::gen::element<std::string>("replica", "host", "editor");
  void act(Side& side) const override {
    auto& j = side.connect();
    (void)j.send(hello(role, {{"token", Value(side.w.s().config.token)}}));
  }
  void show(std::ostream& os) const override { os << "TokenHello " << role; }
};

// Rare, since nothing happens after it: the host ends the session or its window goes.
struct End : Step {
  // Six of the eight values do nothing. With End one of 24 entries in the list below, about one
  // step in 96 ends the session.
  int how = *rc::gen::element(0, 0, 0, 0, 0, 0, 1, 2);
  void act(Side& side) const override {
    if (how == 1) (void)side.host().send(msg("end"));
    if (how == 2) (void)side.w.driver->peer_gone(side.host().conn(), side.w.now);
  }
  void show(std::ostream& os) const override { os << "End " << how; }
};

RC_GTEST_PROP(LiveSessionModel, EveryStepKeepsTheSessionWhole, ()) {
  // The configuration is drawn once per case and stays for all its steps. Repeated values set the
  // odds: two cases in three have no token.
  auto config = World::starter_config();
  config.token = *rc::gen::element<std::string>("", "", "session-token");
  config.open = *rc::gen::element(false, false, true);
  config.skip_pairing = *rc::gen::element(false, false, false, true);
  config.default_people_limit = *rc::gen::element<std::uint64_t>(20, 2);
  Model model;
  Sut sut(config);
  // A name given more than once is drawn more often: Pair has 4 of the 24 entries, since most
  // other commands need paired peers to do much.
  rc::state::check(
      model, sut,
      rc::state::gen::execOneOfWithArgs<Invite, Invite, Pair, Pair, Pair, Pair, Hello, Resume, Resume, AskAssistant,
                                        JoinAssistant, Decide, Decide, Limit, Hold, Hold, Presence, Leave, Leave, Clock,
                                        Clock, Uninvite, TokenHello, End>());
}

}  // namespace
}  // namespace kl::live::test
