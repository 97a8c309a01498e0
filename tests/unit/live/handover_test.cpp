// Host hand-over through the driver: who may be the target, the state in chunks, the frozen edit
// pipeline, "moved" with its tickets, and the handed state started as a session of its own.
#include <gtest/gtest.h>

#include "live/document_room.hpp"

namespace kl::live::test {
namespace {

// All edits made here touch the same key K, and the ops default to an empty array. The number n is
// the sender's own count, which a `valid` answer repeats together with the sender's id.
Envelope handover_edit(std::uint64_t n, Value ops = Value(ValueArray{})) {
  auto e = msg("edit", body({{"touched", Value(ValueArray{body({{"k", Value("K")}})})}, {"ops", std::move(ops)}}));
  e.n = n;
  return e;
}

// The room with its replica, and a joiner W the host window was asked about.
struct HandoverRoom : Room {
  // The host's messages are read off at the end, so that a test sees only what its own steps
  // cause. `waiting` has joined on an invitation but is not approved.
  HandoverRoom() : Room(true) {
    waiting = &w.join(w.invite(host));
    host.read();
  }
  // A successful send says only that the driver took the frame; a refused target is reported in a
  // later "handover-off". A failed ASSERT leaves this helper but not the test that called it.
  void hand_to(ClientId to) { ASSERT_TRUE(host.send(msg("handover", body({{"to", u(to)}}))).ok()); }
  Joiner* waiting = nullptr;
};

// A refusal goes to the asking host alone, repeats the id asked for, and leaves no hand-over open.
// The other participants must hear nothing of it.
TEST(LiveHandover, UnacceptableTargets) {
  HandoverRoom room;
  struct Case {
    const char* what;
    // Empty when the message carries no `to`, which the answer reports as 0. The id 2^32 + 2 would
    // become 2 if it were cut to 32 bits, so it has to be compared, and sent back, at full width.
    std::optional<std::uint64_t> to;
  } cases[] = {
      {"the asker itself", room.id(room.host)},
      {"a replica", room.id(*room.r)},
      {"a waiting client", room.id(*room.waiting)},
      {"a missing id", 99},
      {"no to", std::nullopt},
      {"an id past 32 bits", (1ull << 32) + 2},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(room.host.send(msg("handover", c.to ? body({{"to", u(*c.to)}}) : body({}))).ok());
    auto off = of_kind(room.host.read(), "handover-off");
    ASSERT_EQ(off.size(), 1u) << c.what;
    EXPECT_EQ(off[0].b, body({{"to", u(c.to.value_or(0))}, {"reason", Value("unknown")}})) << c.what;
    EXPECT_FALSE(room.w.s().handover.has_value()) << c.what;
    for (auto* j : {room.x, room.y, room.v}) EXPECT_TRUE(j->read().empty()) << c.what;
  }
  // An editor may not ask.
  ASSERT_TRUE(room.x->send(msg("handover", body({{"to", u(room.id(*room.y))}}))).ok());
  EXPECT_FALSE(room.w.s().handover.has_value());
}

// An editor asks for an assistant key, and a new connection pairs with that key and is approved by
// the host. The assistant must be fully in before the offer, or the refusal could just as well
// come from its being a waiting client.
TEST(LiveHandover, AnAssistantIsNoTarget) {
  HandoverRoom room;
  auto& host = room.host;
  ASSERT_TRUE(room.x->send(msg("assistant")).ok());
  auto key = room.x->read().back();
  ASSERT_EQ(key.t, "assistant-key");
  auto& a = room.w.connect();
  ASSERT_TRUE(
      a.pair(*msg_get_str(key.b, "kid"), *msg_get(key.b, "secret")->as_binary(), *msg_get_str(key.b, "context")));
  ASSERT_TRUE(a.send(msg("hello", hello_body("editor"))).ok());
  host.read();
  auto aid = room.id(a);
  ASSERT_TRUE(host.send(msg("approve", body({{"c", u(aid)}}))).ok());
  // The hello asked for the editor role, yet the client is an assistant: the role does not follow
  // the request here.
  ASSERT_EQ(room.w.s().clients.at(aid).role, LiveRole::assistant);
  ASSERT_EQ(room.w.s().clients.at(aid).state, ClientState::in);
  host.read();
  room.hand_to(aid);
  EXPECT_EQ(of_kind(host.read(), "handover-off").size(), 1u);
}

// Joins the chunks in the order they arrived and does not look at their index. The caller checks
// separately that each `i` equals its position.
Bytes joined_chunks(const std::vector<Envelope>& chunks) {
  Bytes out;
  for (const auto& c : chunks) {
    auto data = *msg_get(c.b, "data")->as_binary();
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(LiveHandover, TheStateInChunksStartsANewSession) {
  HandoverRoom room;
  auto& x = *room.x;
  auto& r = *room.r;
  auto xid = room.id(x);
  auto yid = room.id(*room.y);
  // A large commit makes a state of three chunks; then edit 2 waits for the validator and 3 behind.
  ASSERT_TRUE(x.send(handover_edit(1, Value(Bytes(550000, 7)))).ok());
  ASSERT_TRUE(r.send(msg("valid", body({{"n", u(1)}, {"c", u(xid)}, {"ok", Value(true)}}))).ok());
  ASSERT_TRUE(x.send(handover_edit(2)).ok());
  ASSERT_TRUE(x.send(handover_edit(3)).ok());
  // Clears the commits and validation requests so far, so that the later reads show only what
  // happens after the offer.
  for (auto* j : {&room.host, &x, room.y, room.v, &r}) j->read();

  room.hand_to(yid);
  auto chunks = of_kind(room.y->read(), "handover");
  ASSERT_EQ(chunks.size(), 3u);
  auto state = joined_chunks(chunks);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(msg_get_u64(chunks[i].b, "from"), room.id(room.host));
    EXPECT_EQ(msg_get_u64(chunks[i].b, "i"), i);
    EXPECT_EQ(msg_get_u64(chunks[i].b, "of"), 3u);
    // Only the first chunk carries the total size and the relay flag; the later ones have just
    // their place and their data.
    EXPECT_EQ(msg_get_u64(chunks[i].b, "bytes"), i == 0 ? std::optional<std::uint64_t>(state.size()) : std::nullopt);
    EXPECT_EQ(msg_get(chunks[i].b, "relay").has_value(), i == 0);
  }
  EXPECT_EQ(msg_get(chunks[0].b, "relay")->as_bool(), false);
  EXPECT_EQ(msg_get(chunks[1].b, "data")->as_binary()->size(), 262144u);
  for (auto* j : {&room.host, &x, room.v}) EXPECT_TRUE(of_kind(j->read(), "handover").empty());

  // Frozen: the validator's answer puts its edit back, nothing commits, a second offer is ignored.
  ASSERT_TRUE(r.send(msg("valid", body({{"n", u(2)}, {"c", u(xid)}, {"ok", Value(true)}}))).ok());
  EXPECT_TRUE(of_kind(x.read(), "commit").empty());
  // Edit 2, which had been with the validator, is back in the queue together with edit 3. The
  // positive answer came after the freeze and so commits nothing.
  EXPECT_EQ(room.w.s().edit_queue.size(), 2u);
  room.hand_to(room.id(*room.v));
  EXPECT_EQ(room.w.s().handover->to, yid);
  EXPECT_TRUE(of_kind(room.v->read(), "handover").empty());

  // The state read back: the target is host, the former host an editor, edits 2 and 3 are not in.
  auto decoded = decode_value(state);
  ASSERT_TRUE(decoded.ok());
  SeededRandom random(11);
  auto next = import_live_state(token_config(), decoded->value, random);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->clients.at(yid).role, LiveRole::host);
  EXPECT_EQ(next->clients.at(room.id(room.host)).role, LiveRole::editor);
  // Together with the seq of 1 this says that only the first edit was handed over, and it tells
  // the editor to go on from 2.
  EXPECT_EQ(next->clients.at(xid).last_n, 1u);
  EXPECT_EQ(next->seq, 1u);
  // The editor, back in the new session on its ticket's rejoin key, sends edits 2 and 3 again.
  auto* rejoin = find_key(*next, rejoin_kid(xid));
  ASSERT_NE(rejoin, nullptr);
  EXPECT_EQ(rejoin->secret, x.ticket());
  auto token = room.w.s().clients.at(xid).token;
  Wire wire;  // outlives the driver's outlets
  // The driver takes the state over, so every check on `*next` has to come before this line.
  LiveDriver driver(std::move(*next));
  driver.new_peer(1, std::make_unique<RecordingOutlet>(wire, 1), "local", true, 0);
  auto say = [&](Envelope e) { ASSERT_TRUE(driver.frame(1, encode_envelope(e), 0).ok()); };
  // The id and token come from the old room. They let this connection resume as the same client,
  // so that its edits 2 and 3 follow on the `last_n` of 1.
  say(msg("hello", hello_body("editor", {{"resume", body({{"c", u(xid)}, {"token", Value(token)}})}})));
  say(handover_edit(2));
  say(handover_edit(3));
  // The count goes on from the handed 1 instead of starting again. Both edits commit although
  // nobody sends a `valid`, since this editor is the only peer connected.
  EXPECT_EQ(driver.session().seq, 3u);
}

TEST(LiveHandover, MovedSendsEverybodyOn) {
  HandoverRoom room;
  auto yid = room.id(*room.y);
  auto host_ticket = room.w.s().clients.at(room.id(room.host)).ticket;
  EXPECT_TRUE(host_ticket.empty());
  room.hand_to(yid);
  room.y->read();
  // The host window's transport is not sealed: it was given a fresh ticket, which "moved" carries.
  host_ticket = room.w.s().clients.at(room.id(room.host)).ticket;
  ASSERT_EQ(host_ticket.size(), 32u);
  auto x_ticket = room.w.s().clients.at(room.id(*room.x)).ticket;
  EXPECT_EQ(x_ticket, room.x->ticket());

  ValueArray twenty;
  for (int i = 0; i < 20; ++i) twenty.emplace_back("10.0.0." + std::to_string(i));
  struct Case {
    const char* what;
    Joiner* sender;
    Value body;
    bool moves;
  } cases[] = {
      {"not the target", room.x, body({{"addrs", texts({"10.0.0.1"})}, {"port", u(80)}}), false},
      {"only a 65-byte address", room.y, body({{"addrs", texts({std::string(65, 'a')})}, {"port", u(80)}}), false},
      {"port 0", room.y, body({{"addrs", texts({"10.0.0.1"})}, {"port", u(0)}}), false},
      {"port 70000", room.y, body({{"addrs", texts({"10.0.0.1"})}, {"port", u(70000)}}), false},
      {"no port", room.y, body({{"addrs", texts({"10.0.0.1"})}}), false},
      {"20 addresses", room.y,
       body({{"addrs", Value(twenty)}, {"port", u(4040)}, {"room", Value(std::string(64, 'r'))}}), true},
  };
  std::optional<Value> moved;
  // The refused rows have to come first, since an accepted "moved" ends the offered state. After
  // each refusal the offer must still stand, so the target can try again.
  for (auto& c : cases) {
    ASSERT_TRUE(c.sender->send(msg("moved", c.body)).ok());
    auto seen = of_kind(room.host.read(), "moved");
    EXPECT_EQ(seen.size(), c.moves ? 1u : 0u) << c.what;
    EXPECT_EQ(room.w.s().handover->state, c.moves ? HandoverState::moved : HandoverState::offered) << c.what;
    if (!seen.empty()) moved = seen[0].b;
  }
  ASSERT_TRUE(moved.has_value());
  // Of the twenty addresses only the first sixteen are passed on, in their order.
  ValueArray sixteen(twenty.begin(), twenty.begin() + 16);
  auto expected = [&](std::optional<Bytes> ticket) {
    std::vector<std::pair<std::string, Value>> pairs{
        {"addrs", Value(sixteen)}, {"port", u(4040)}, {"host", u(yid)}, {"room", Value(std::string(64, 'r'))}};
    if (ticket) pairs.emplace_back("ticket", Value(*ticket));
    return body(pairs);
  };
  EXPECT_EQ(*moved, expected(host_ticket));
  // These two already hold their tickets, so theirs is not repeated. Only the host window, which
  // had none before the offer, is sent one.
  for (auto* j : {room.x, room.v}) {
    auto seen = of_kind(j->read(), "moved");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].b, expected(std::nullopt));
  }
  for (auto* j : {room.y, room.r}) EXPECT_TRUE(of_kind(j->read(), "moved").empty());
  // Moved is final.
  ASSERT_TRUE(room.y->send(msg("moved", body({{"addrs", texts({"10.1.1.1"})}, {"port", u(1)}}))).ok());
  EXPECT_TRUE(of_kind(room.host.read(), "moved").empty());
}

TEST(LiveHandover, AnAwayParticipantGetsAFreshTicketAndTheTargetLeavingCancels) {
  HandoverRoom room;
  auto xid = room.id(*room.x);
  auto yid = room.id(*room.y);
  auto old_ticket = room.x->ticket();
  ASSERT_TRUE(room.x->send(msg("bye")).ok());
  // Away but resumable: kept with a ticket nobody sends it.
  room.w.s().clients.at(xid).token = "still";
  room.w.s().clients.at(xid).state = ClientState::away;
  ASSERT_TRUE(room.v->send(handover_edit(1)).ok());
  room.v->read();
  room.hand_to(yid);
  EXPECT_EQ(room.w.s().clients.at(xid).ticket.size(), 32u);
  EXPECT_NE(room.w.s().clients.at(xid).ticket, old_ticket);
  // A connected participant that already shares a ticket with the room keeps it; replacing it
  // would leave the client with one that no longer matches.
  EXPECT_EQ(room.w.s().clients.at(room.id(*room.v)).ticket, room.v->ticket());

  auto vid = room.id(*room.v);
  // The role is set directly so that the next edit counts as an editor's. It then has to wait
  // because of the open offer and not because of its sender.
  room.w.s().clients.at(vid).role = LiveRole::editor;
  ASSERT_TRUE(room.v->send(handover_edit(2)).ok());
  EXPECT_TRUE(of_kind(room.v->read(), "commit").empty());
  ASSERT_TRUE(room.y->send(msg("bye")).ok());
  auto off = of_kind(room.host.read(), "handover-off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].b, body({{"to", u(yid)}, {"reason", Value("gone")}}));
  EXPECT_FALSE(room.w.s().handover.has_value());
  // Edits flow again: the queued one goes to the validator.
  auto shown = of_kind(room.r->read(), "validate");
  // The replica's messages were not read earlier in this test, so the count covers all of it: edit
  // 2 was put to the validator exactly once.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(msg_get_u64(shown[0].b, "n"), 2u);
}

}  // namespace
}  // namespace kl::live::test
