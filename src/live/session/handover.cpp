// Passing the session to another participant: the state goes to the target in chunks, and once
// the target reports where the new session listens, everybody else is sent there.
#include <algorithm>

#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

inline constexpr std::size_t handover_chunk = 262144;
inline constexpr std::size_t moved_addrs_max = 16;
inline constexpr std::size_t moved_addr_bytes = 64;
inline constexpr std::size_t moved_room_bytes = 64;
inline constexpr std::size_t ticket_bytes = 32;

// The range is checked before the cast: 2^32 + 5 would otherwise turn into client 5. The target
// must be present as an editor or viewer.
bool acceptable_target(const LiveSession& s, ClientId asker, std::uint64_t to) {
  if (to == 0 || to > UINT32_MAX || to == asker) return false;
  auto it = s.clients.find(ClientId(to));
  if (it == s.clients.end()) return false;
  const auto& c = it->second;
  return c.state == ClientState::in && (c.role == LiveRole::editor || c.role == LiveRole::viewer);
}

bool sealed_conn(const LiveSession& s, const LiveClient& c) {
  if (!c.conn) return false;
  auto it = s.conns.find(*c.conn);
  return it != s.conns.end() && it->second.sealed;
}

// Those that paired derived their ticket on both ends; everybody else gets a fresh one, which
// only a participant still connected is sent with "moved".
void renew_tickets(Step& st, ClientId target) {
  auto& s = st.s;
  std::vector<ClientId> renewed;
  for (const auto& [id, c] : s.clients) {
    if (id == target || c.role == LiveRole::replica) continue;
    if (c.ticket.empty() || !sealed_conn(s, c)) renewed.push_back(id);
  }
  // One draw covers all the new tickets and is then cut up in the order collected: the third
  // client gets bytes 64 to 95.
  auto fresh = draw(st, renewed.size() * ticket_bytes);
  for (std::size_t i = 0; i < renewed.size(); ++i) {
    auto from = fresh.begin() + std::ptrdiff_t(i * ticket_bytes);
    s.clients.at(renewed[i]).ticket = Bytes(from, from + std::ptrdiff_t(ticket_bytes));
  }
}

bool through_relay(const LiveSession& s) {
  for (const auto& [kid, key] : s.keys) {
    if (key.kind == KeyKind::relay) return true;
  }
  for (const auto& [id, c] : s.clients) {
    if (c.state == ClientState::in && c.via == "relay") return true;
  }
  return false;
}

}  // namespace

// Offers the session to one target. The tickets are renewed and the handover is marked before the
// state is encoded; the mark also stops run_edit_queue, so no queued edit is committed behind the
// copy being sent.
void handover_state(Step& st, ClientId asker, ValueRef body) {
  auto& s = st.s;
  if (s.handover) return;
  auto to = msg_get_u64(body, "to").value_or(0);
  if (!acceptable_target(s, asker, to)) {
    auto off = new_message("handover-off");
    off.b = body_from_pairs({{"to", u64_value(to)}, {"reason", Value("unknown")}});
    return send_to_client(s, st.out, asker, share(std::move(off)));
  }
  auto target = ClientId(to);
  renew_tickets(st, target);
  s.handover = Handover{HandoverState::offered, target};
  auto state = encode_value(encode_live_state(s, target));
  bool relay = through_relay(s);
  // Rounds up: 600,000 bytes give 3 chunks, two full ones and one of 75,712. An empty state still
  // goes out as one chunk.
  auto pieces = std::max<std::size_t>(1, (state.size() + handover_chunk - 1) / handover_chunk);
  for (std::size_t i = 0; i < pieces; ++i) {
    auto from = std::min(i * handover_chunk, state.size());
    auto end = std::min(from + handover_chunk, state.size());
    Pairs pairs{{"from", u64_value(asker)},
                {"i", u64_value(i)},
                {"of", u64_value(pieces)},
                {"data", Value(Bytes(state.begin() + std::ptrdiff_t(from), state.begin() + std::ptrdiff_t(end)))}};
    // The first chunk alone carries the total size and the relay flag.
    if (i == 0) {
      pairs.emplace_back("bytes", u64_value(state.size()));
      pairs.emplace_back("relay", Value(relay));
    }
    auto chunk = new_message("handover");
    chunk.b = body_from_pairs(pairs);
    send_to_client(s, st.out, target, share(std::move(chunk)));
  }
}

// Accepts one report, and only from the client the session was offered to. Unusable addresses are
// skipped one by one rather than failing the message.
void session_moved(Step& st, ClientId sender, ValueRef body) {
  auto& s = st.s;
  if (!s.handover || s.handover->state != HandoverState::offered || s.handover->to != sender) return;
  ValueArray addrs;
  for (auto item : msg_get_array(body, "addrs")) {
    auto addr = item.as_text();
    if (!addr || addr->empty() || addr->size() > moved_addr_bytes) continue;
    addrs.emplace_back(*addr);
    if (addrs.size() == moved_addrs_max) break;
  }
  auto port = msg_get_u64(body, "port");
  // Returning before the state changes leaves the offer open, so the target can still send a
  // usable report.
  if (addrs.empty() || !port || *port < 1 || *port > 65535) return;
  s.handover->state = HandoverState::moved;
  auto room = msg_get_str(body, "room");
  // An overlong room name is left out, and the move goes ahead without it.
  if (room && room->size() > moved_room_bytes) room.reset();
  Value addr_list(addrs);
  for (const auto& [id, c] : s.clients) {
    if (id == sender || c.state != ClientState::in || c.role == LiveRole::replica || !c.conn) continue;
    Pairs pairs{{"addrs", addr_list}, {"port", u64_value(*port)}, {"host", u64_value(sender)}};
    if (room) pairs.emplace_back("room", Value(*room));
    // A client on a sealed connection is not sent its ticket; it gets the new address without one.
    if (!sealed_conn(s, c) && !c.ticket.empty()) pairs.emplace_back("ticket", Value(c.ticket));
    auto moved = new_message("moved");
    moved.b = body_from_pairs(pairs);
    send_to_conn(st.out, *c.conn, share(std::move(moved)));
  }
}

}  // namespace kl::live::detail
