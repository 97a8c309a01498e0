// Host control of clients, presence, holds and locks, and assistant keys.
#include <algorithm>

#include "live/crypto/labels.hpp"
#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

// The text items of a body's `keys`, at most `limit` of them.
std::vector<std::string> keys_of(ValueRef body, std::size_t limit) {
  // Items that aren't text are skipped without counting towards the limit; repeated keys are kept
  // and do count.
  std::vector<std::string> keys;
  for (auto item : msg_get_array(body, "keys")) {
    if (keys.size() == limit) break;
    if (auto text = item.as_text()) keys.emplace_back(*text);
  }
  return keys;
}

LiveMessage locks_message(const std::vector<std::string>& add, const std::vector<std::string>& del) {
  ValueArray a(add.begin(), add.end());
  ValueArray d(del.begin(), del.end());
  return with_body("locks", {{"add", Value(a)}, {"del", Value(d)}});
}

void broadcast_cleared(Step& st, const std::vector<std::string>& clear) {
  if (!clear.empty()) broadcast_message(st.s, st.out, share(holds_message({}, clear)));
}

}  // namespace

// Applies the host's decision to one client. Hosts and replicas can't be targets, and each action
// checks the client's state first, so a decision that arrives late does nothing.
void host_client_action(Step& st, Kind kind, ValueRef body) {
  auto& s = st.s;
  auto c = msg_get_u64(body, "c").value_or(0);
  // Numbers past 32 bits are refused before the cast; cut to 32 bits, 4294967297 would name client
  // 1.
  auto* client = c > UINT32_MAX ? nullptr : find_client(s, ClientId(c));
  if (!client || client->role == LiveRole::host || client->role == LiveRole::replica) return;
  auto id = ClientId(c);
  switch (kind) {
    case Kind::approve: {
      if (client->state != ClientState::waiting) return;
      // A missing or unknown role, or a request for host or replica, becomes editor. A client that
      // belongs to a person (`of` is not 0) can only be viewer or assistant, so "editor" turns
      // into assistant for it.
      auto r = parse_role(msg_get(body, "role"));
      if (r != LiveRole::viewer && r != LiveRole::assistant) r = LiveRole::editor;
      if (client->of != 0) r = r == LiveRole::viewer ? LiveRole::viewer : LiveRole::assistant;
      client->role = *r;
      return admit_client(st, id);
    }
    case Kind::deny: {
      if (client->state != ClientState::waiting) return;
      std::string_view reason = msg_get_str(body, "reason") == "full" ? "full" : "host";
      if (client->conn) {
        // The connection id is copied because the client record is erased below. The deny message
        // is queued ahead of the Close, as actions are carried out in order.
        auto conn = *client->conn;
        send_to_conn(st.out, conn, share(with_body("deny", {{"reason", Value(reason)}})));
        st.out.push_back(Close{"denied", conn});
        remove_conn(s, conn);
      }
      s.clients.erase(id);
      return;
    }
    case Kind::remove:
      if (client->state == ClientState::away) return;
      // Sent before drop_client, which takes the connection away from the client.
      if (client->conn) send_to_client(s, st.out, id, share(with_body("removed", {{"reason", Value("host")}})));
      drop_client(st, id, true);
      return rekey(st);
    case Kind::role: {
      if (client->state != ClientState::in) return;
      // Here a missing role falls back to viewer, the least powerful, where approval falls back to
      // editor.
      auto r = parse_role(msg_get(body, "role")).value_or(LiveRole::viewer);
      if (client->of != 0 && r == LiveRole::editor) r = LiveRole::assistant;
      if (r == LiveRole::host || r == LiveRole::replica) return;
      client->role = r;
      broadcast_message(
          s, st.out,
          share(with_body("peer", {{"c", u64_value(id)}, {"state", Value("role")}, {"role", Value(role_name(r))}})));
      // A viewer may not have assistants, so a person demoted to viewer loses theirs along with
      // the unused assistant keys.
      if (r == LiveRole::viewer && client->of == 0) remove_assistants_of(st, id);
      return;
    }
    default:
      return;
  }
}

// Without a `max` the configured default applies, and larger values are cut to people_limit_max.
// The host is told the limit that resulted; nobody already present is dropped here.
void handle_limit(Step& st, ValueRef body) {
  auto& s = st.s;
  auto max = msg_get_u64(body, "max").value_or(s.config.default_people_limit);
  s.people_limit = std::min(max, people_limit_max);
  send_to_host(s, st.out, share(limit_message(s.config.default_people_limit, s.people_limit)));
}

void handle_presence(Step& st, ClientId sender, ValueRef body) {
  // Every presence goes on to everybody else; a body past 64 KiB would multiply into every
  // connection's queue.
  if (encode_value(body).size() > presence_body_max) return;
  // The sender must exist, which handle_joined has established. Only the newest presence is kept,
  // and the flag marks it as not yet passed on.
  auto& client = *find_client(st.s, sender);
  client.presence = Value(body);
  client.presence_changed = true;
}

void handle_bye(Step& st, ClientId sender) {
  // With the token empty, drop_client also removes this person's assistants, which a merely lost
  // connection leaves in place.
  find_client(st.s, sender)->token.clear();
  drop_client(st, sender, false);
}

// Withdraws a person's assistant keys first, so that no new assistant can come in on one, then
// drops the assistants still present and rekeys once for all of them.
void remove_assistants_of(Step& st, ClientId person) {
  auto& s = st.s;
  std::erase_if(s.keys, [&](const auto& entry) {
    return entry.second.kind == KeyKind::assistant && entry.second.owner == person;
  });
  // Ids are collected before anyone is dropped, because drop_client erases waiting clients from
  // the map this loop walks.
  std::vector<ClientId> assistants;
  for (const auto& [id, c] : s.clients) {
    if (c.of == person && c.state != ClientState::away) assistants.push_back(id);
  }
  // This also ends the recursion: drop_client calls back here for each dropped assistant, which
  // has no assistants of its own.
  if (assistants.empty()) return;
  auto removed = share(with_body("removed", {{"reason", Value("person")}}));
  for (auto id : assistants) {
    send_to_client(s, st.out, id, removed);
    drop_client(st, id, true);
  }
  rekey(st);
}

// The key must not be held yet: replacing a hold here would leave the former holder's counts too
// high. Reaching the byte limit exactly is allowed, going one byte over is not.
bool add_hold(LiveSession& s, const std::string& key, ClientId client, std::uint64_t expires) {
  auto* holder = find_client(s, client);
  if (!holder || holder->held_keys >= held_keys_per_client || holder->held_bytes + key.size() > held_bytes_per_client) {
    return false;
  }
  s.holds.insert_or_assign(key, Hold{client, expires});
  ++holder->held_keys;
  holder->held_bytes += key.size();
  return true;
}

// Gives back what add_hold counted. The key's size is read before the erase, which makes `at`
// invalid.
void remove_hold(LiveSession& s, std::map<std::string, Hold, std::less<>>::iterator at) {
  if (auto* holder = find_client(s, at->second.client)) {
    --holder->held_keys;
    holder->held_bytes -= at->first.size();
  }
  s.holds.erase(at);
}

// Takes the free keys for the sender, first come first served. A key the sender already holds only
// gets a later expiry, and one held by somebody else is skipped without an answer; only new holds
// are broadcast.
void handle_hold(Step& st, ClientId sender, ValueRef body) {
  auto& s = st.s;
  auto expires = st.now + hold_ttl;
  std::vector<std::pair<std::string, ClientId>> set;
  for (auto& key : keys_of(body, hold_keys_per_message)) {
    auto it = s.holds.find(key);
    if (it != s.holds.end()) {
      if (it->second.client == sender) it->second.expires = expires;
      continue;
    }
    if (add_hold(s, key, sender, expires)) set.emplace_back(std::move(key), sender);
  }
  if (!set.empty()) broadcast_message(s, st.out, share(holds_message(set, {})));
}

void handle_release(Step& st, ClientId sender, ValueRef body) {
  auto& s = st.s;
  std::vector<std::string> keys;
  // Keys are gathered first, since remove_hold changes the map being walked.
  if (msg_flag(body, "all")) {
    for (const auto& [key, hold] : s.holds) {
      if (hold.client == sender) keys.push_back(key);
    }
  } else {
    keys = keys_of(body, SIZE_MAX);
  }
  std::vector<std::string> clear;
  for (auto& key : keys) {
    auto it = s.holds.find(key);
    // Skips other clients' holds, and also a key listed twice, whose hold is gone by the second
    // time.
    if (it == s.holds.end() || it->second.client != sender) continue;
    remove_hold(s, it);
    clear.push_back(std::move(key));
  }
  broadcast_cleared(st, clear);
}

void handle_lock(Step& st, ValueRef body, bool lock) {
  auto& s = st.s;
  std::vector<std::string> changed;
  for (auto& key : keys_of(body, lock_keys_per_message)) {
    // Only real changes are reported: locking A and B when A is already locked broadcasts B alone.
    // Both calls leave `key` intact, so it can be moved afterwards.
    if (lock ? s.locks.insert(key).second : s.locks.erase(key) == 1) changed.push_back(std::move(key));
  }
  if (changed.empty()) return;
  broadcast_message(s, st.out, share(lock ? locks_message(changed, {}) : locks_message({}, changed)));
}

void expire_holds(Step& st) {
  auto& s = st.s;
  std::vector<std::string> clear;
  for (auto it = s.holds.begin(); it != s.holds.end();) {
    // The successor is taken first because erasing a map entry invalidates its own iterator but no
    // other.
    auto next = std::next(it);
    // A hold whose expiry equals the current time still stands.
    if (it->second.expires < st.now) {
      clear.push_back(it->first);
      remove_hold(s, it);
    }
    it = next;
  }
  broadcast_cleared(st, clear);
}

// Called while the client's record still exists, so its counts of held keys and bytes go back down
// along with the holds.
void drop_holds_of(Step& st, ClientId id) {
  auto& s = st.s;
  std::vector<std::string> clear;
  for (auto it = s.holds.begin(); it != s.holds.end();) {
    auto next = std::next(it);
    if (it->second.client == id) {
      clear.push_back(it->first);
      remove_hold(s, it);
    }
    it = next;
  }
  broadcast_cleared(st, clear);
}

void assistant_key(Step& st, ClientId asker, ConnId conn) {
  auto& s = st.s;
  auto& person = *find_client(s, asker);
  auto refuse = [&](const char* reason) {
    send_to_conn(st.out, conn, share(with_body("assistant-key", {{"reason", Value(reason)}})));
  };
  // Only a host or editor may ask, and never a client that is itself somebody's assistant.
  if ((person.role != LiveRole::host && person.role != LiveRole::editor) || person.of != 0) return refuse("role");
  // Assistants present and unexpired keys share one limit, so unused keys can't be piled up: two
  // assistants and one open key count as 3.
  std::size_t count = 0;
  for (const auto& [id, c] : s.clients) {
    if (c.of == asker && c.state != ClientState::away) ++count;
  }
  for (const auto& [kid, key] : s.keys) {
    if (key.kind == KeyKind::assistant && key.owner == asker && key.expires > st.now) ++count;
  }
  if (count >= assistants_per_person) return refuse("limit");
  std::string kid;
  // Draws again until the id is unused, so an existing key is never overwritten.
  do {
    kid = "a:" + std::to_string(asker) + ":" + draw_hex(st, 4);
  } while (find_key(s, kid));
  auto key = pairing_key(KeyKind::assistant, draw(st, 32), std::string(labels::assistant_context) + s.id, assistant_ttl,
                         st.now + assistant_ttl, true);
  key.owner = asker;
  // Built before store_key, which takes the key by move.
  auto answer =
      with_body("assistant-key", {{"kid", Value(kid)}, {"secret", Value(key.secret)}, {"context", Value(key.context)}});
  store_key(s, kid, std::move(key));
  send_to_conn(st.out, conn, share(std::move(answer)));
}

}  // namespace kl::live::detail
