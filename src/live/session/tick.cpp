// The session's timed work, run by the live server every 8 ms.
#include <algorithm>

#include "live/session/step.hpp"

namespace kl::live {

using namespace detail;

namespace {

// Gathers the ids into a list of their own, so a caller may remove connections while it goes
// through them, as close_unjoined does. Sorting fixes the order of the resulting actions, whatever
// order the container yields.
std::vector<ConnId> sorted_conns(const LiveSession& s, bool (*keep)(const LiveConn&)) {
  std::vector<ConnId> out;
  for (const auto& [id, c] : s.conns) {
    if (keep(c)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The pointers in `changed` lead into the session's clients, so the message must be built before
// any client is removed.
LiveMessage presence_message(const std::vector<std::pair<ClientId, const Value*>>& changed, ClientId leave_out) {
  ValueMap peers;
  for (const auto& [id, presence] : changed) {
    if (id != leave_out) peers.push_back({Value::unsigned_int(id), *presence});
  }
  auto m = new_message("presence");
  m.b = body_from_pairs({{"peers", Value(peers)}});
  return m;
}

void flush_presence(Step& st) {
  auto& s = st.s;
  // Returning here leaves the presence_changed flags set, so changes made between two flushes wait
  // for the next one and only the latest presence of each client is sent.
  if (st.now - s.last_presence_flush < presence_every) return;
  s.last_presence_flush = st.now;
  std::vector<std::pair<ClientId, const Value*>> changed;
  for (auto& [id, c] : s.clients) {
    if (c.state == ClientState::in && c.presence_changed) {
      c.presence_changed = false;
      changed.emplace_back(id, &c.presence);
    }
  }
  if (changed.empty()) return;
  // One message for everybody whose own presence is not among the changed ones.
  SharedMessage for_others;
  for (const auto& [id, c] : s.clients) {
    if (c.state != ClientState::in || !c.conn || c.role == LiveRole::replica) continue;
    bool own = std::any_of(changed.begin(), changed.end(), [&](const auto& e) { return e.first == id; });
    if (own) {
      // A client never gets its own presence back. With 3 and 5 changed, client 3 is sent only 5,
      // client 5 only 3, and client 7 the shared message with both; if 3 alone changed, it is sent
      // nothing.
      if (changed.size() > 1) send_to_conn(st.out, *c.conn, share(presence_message(changed, id)));
    } else {
      if (!for_others) for_others = share(presence_message(changed, 0));
      send_to_conn(st.out, *c.conn, for_others);
    }
  }
}

void send_pings(Step& st) {
  auto& s = st.s;
  if (st.now - s.last_ping < ping_every) return;
  s.last_ping = st.now;
  auto ping = new_message("ping");
  ping.n = st.now;
  auto shared = share(std::move(ping));
  for (auto conn : sorted_conns(s, [](const LiveConn& c) { return c.joined; })) send_to_conn(st.out, conn, shared);
}

void drop_silent(Step& st) {
  std::vector<ClientId> silent;
  for (const auto& [id, c] : st.s.clients) {
    // A last_seen later than now counts as no silence at all; without the min the unsigned
    // subtraction would wrap to a huge age and drop the client.
    if (c.state != ClientState::away && c.conn && st.now - std::min(c.last_seen, st.now) > silent_after &&
        conn_needs_keys(st.s, c.conn)) {
      silent.push_back(id);
    }
  }
  // Dropping waits until the loop above is done, since drop_client may change the clients being
  // walked.
  for (auto id : silent) drop_client(st, id, false);
}

void close_unjoined(Step& st) {
  auto& s = st.s;
  for (auto conn : sorted_conns(s, [](const LiveConn& c) { return !c.joined && !c.trusted; })) {
    auto& c = s.conns.at(conn);
    // A pairing under way is timed from its own start, not from the connection's.
    auto since = c.pake ? c.pake->began : c.connected_at;
    if (st.now - std::min(since, st.now) <= unjoined_after) continue;
    // The entry is taken out of the session first and kept here, so its pairing can still be
    // handed to abandon_pairing once the connection is gone.
    auto entry = *remove_conn(s, conn);
    st.out.push_back(Close{"timeout", conn});
    if (entry.pake) {
      abandon_pairing(st, conn, *entry.pake);
    }
  }
}

void expire_keys(Step& st) {
  auto& s = st.s;
  std::vector<std::string> expired;
  for (const auto& [kid, key] : s.keys) {
    // The expiry moment itself counts as expired: a key with expires 5000 goes in a tick at 5000.
    // Kids are collected first because take_key alters the map.
    if (key.expires <= st.now) expired.push_back(kid);
  }
  for (const auto& kid : expired) {
    auto key = take_key(s, kid);
    if (key && key->kind != KeyKind::assistant) send_to_host(s, st.out, share(code_gone_message(kid, "expired")));
  }
}

}  // namespace

// Restarts the clocks that drop_silent and close_unjoined read, so time before `now` is not held
// against a peer. The max only ever moves a clock forward. Joined connections are skipped because
// their silence is measured on the client.
void excuse_held_peers(LiveSession& s, std::uint64_t now) {
  for (auto& [id, c] : s.clients) {
    if (c.conn) c.last_seen = std::max(c.last_seen, now);
  }
  for (auto& [id, c] : s.conns) {
    if (c.joined) continue;
    c.connected_at = std::max(c.connected_at, now);
    if (c.pake) c.pake->began = std::max(c.pake->began, now);
  }
}

// The order matters: a validator that timed out gives its edit back before the queue runs, so the
// edit can move on in the same tick. Returning from the lambda leaves only the body; actions
// already gathered still reach the caller.
Result<Actions> session_tick(LiveSession& s, std::uint64_t now) {
  return run_step(s, now, [&](Step& st) {
    s.now = now;
    if (s.ended) return;
    time_out_validator(st);
    admit_all_edits(st);
    run_edit_queue(st);
    flush_presence(st);
    send_pings(st);
    drop_silent(st);
    // The host's window fell silent: the session has ended and has nothing left to time.
    if (s.ended) return;
    close_unjoined(st);
    expire_holds(st);
    expire_keys(st);
    forget_departed(st);
  });
}

}  // namespace kl::live
