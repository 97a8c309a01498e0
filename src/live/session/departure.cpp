/*
 * Takes clients out of the session and ends it. drop_client marks a client as away and undoes its
 * part in handover, validation, snapshots and holds; the record stays until forget_departed erases
 * it once it is old enough. A host that leaves without being removed takes the whole session down
 * through end_session.
 */
#include <algorithm>

#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

LiveMessage peer_state(ClientId id, std::string_view state) {
  return with_body("peer", {{"c", u64_value(id)}, {"state", Value(state)}});
}

}  // namespace

void tell_host_gone(Step& st, ClientId id) { send_to_host(st.s, st.out, share(peer_state(id, "gone"))); }

void drop_client(Step& st, ClientId id, bool removed) {
  auto& s = st.s;
  auto* client = find_client(s, id);
  // Makes repeated and nested calls harmless, as the state turns to away before any cleanup runs.
  if (!client || client->state == ClientState::away) return;
  auto before = client->state;
  auto role = client->role;
  client->state = ClientState::away;
  client->gone_at = st.now;
  if (s.handover && s.handover->state == HandoverState::offered && s.handover->to == id) {
    s.handover.reset();
    auto off = new_message("handover-off");
    off.b = body_from_pairs({{"to", u64_value(id)}, {"reason", Value("gone")}});
    send_to_host(s, st.out, share(std::move(off)));
  }
  // Removal forgets the token and the rejoin key; a client that is merely gone keeps its rejoin
  // key.
  if (removed) {
    client->token.clear();
    take_key(s, rejoin_kid(id));
    discard_edits_of(st, id);
  }
  if (client->token.empty()) remove_assistants_of(st, id);
  // remove_assistants_of may have dropped others; the map keeps this client where it was.
  if (client->conn) {
    auto conn = *client->conn;
    client->conn.reset();
    remove_conn(s, conn);
    st.out.push_back(Close{removed ? "removed" : "gone", conn});
  }
  // A waiting client was never announced to the others, so only the host hears of it, and no
  // record is kept.
  if (before == ClientState::waiting) {
    s.clients.erase(id);
    return tell_host_gone(st, id);
  }
  if (s.validator == id) drop_validator(st);
  snapshot_provider_gone(st, id);
  if (s.snapshot_for == id) {
    s.snapshot_for.reset();
    s.snapshot_from.reset();
  }
  std::erase(s.snapshot_waiters, id);
  drop_holds_of(st, id);
  if (role != LiveRole::replica) {
    broadcast_message(s, st.out, share(peer_state(id, removed ? "removed" : "gone")), id);
    if (!removed && role == LiveRole::host) end_session(st, "host-left");
  }
  request_snapshot(st);
}

void end_session(Step& st, std::string_view reason) {
  auto& s = st.s;
  if (s.ended) return;
  auto end = new_message("end");
  end.b = body_from_pairs({{"reason", Value(reason)}, {"q", u64_value(s.seq)}});
  broadcast_message(s, st.out, share(std::move(end)));
  for (auto& [id, c] : s.clients) {
    if (c.conn) {
      auto conn = *c.conn;
      c.conn.reset();
      // Leaves in `conns` just the connections without a client, which the second pass closes in
      // id order.
      s.conns.erase(conn);
      st.out.push_back(Close{"ended", conn});
    }
    c.state = ClientState::away;
  }
  std::vector<ConnId> rest;
  for (const auto& [id, c] : s.conns) rest.push_back(id);
  std::sort(rest.begin(), rest.end());
  for (auto conn : rest) st.out.push_back(Close{"ended", conn});
  s.conns.clear();
  s.keys.clear();
  s.ended = true;
}

void forget_departed(Step& st) {
  auto& s = st.s;
  for (auto it = s.clients.begin(); it != s.clients.end();) {
    auto& c = it->second;
    if (c.state == ClientState::away && st.now - c.gone_at > forget_after) {
      // The rejoin key goes together with the record it belongs to.
      take_key(s, rejoin_kid(it->first));
      it = s.clients.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kl::live::detail
