/*
 * Holds the lookups, removals and message builders through which the session's steps work on one
 * shared LiveSession. Finders return a pointer into the session, or null, while removals hand the
 * taken entry back to the caller. Sending only appends Send actions to the caller's list, and one
 * message wrapped by share serves all its recipients. A failing random source comes back as a
 * Result from the plain functions, but the helpers in detail turn it into an exception.
 */
#include <algorithm>

#include "base/text.hpp"
#include "live/session/step.hpp"

namespace kl::live {

using detail::Step;

std::string_view role_name(LiveRole role) {
  switch (role) {
    case LiveRole::host:
      return "host";
    case LiveRole::editor:
      return "editor";
    case LiveRole::viewer:
      return "viewer";
    case LiveRole::assistant:
      return "assistant";
    case LiveRole::replica:
      return "replica";
  }
  // Reached only by a value that none of the cases names.
  return "editor";
}

// Accepts each name role_name returns, plus the short forms "edit" and "view". A missing value,
// one that is not text and an unknown word all give nullopt, and matching is case-sensitive.
std::optional<LiveRole> parse_role(std::optional<ValueRef> value) {
  if (!value) return std::nullopt;
  auto text = value->as_text();
  if (!text) return std::nullopt;
  if (*text == "host") return LiveRole::host;
  if (*text == "edit" || *text == "editor") return LiveRole::editor;
  if (*text == "view" || *text == "viewer") return LiveRole::viewer;
  if (*text == "assistant") return LiveRole::assistant;
  if (*text == "replica") return LiveRole::replica;
  return std::nullopt;
}

// Each byte gives two digits, high half first, so n bytes make 2n characters: 0x3a becomes "3a".
// An error of the source is passed on.
Result<std::string> random_hex_token(RandomSource& random, std::size_t n) {
  auto bytes = random_bytes(random, n);
  if (!bytes) return fail(bytes.error());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (auto b : *bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes the id in base 23 with letters as digits, leaving out i, l and o. Id 0 gives "a", 23
// gives "ba" and 25 gives "bc".
std::string client_prefix(ClientId id) {
  static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz";
  std::string out;
  // The test comes last so that id 0 still yields one letter.
  do {
    out += alphabet[id % 23];
    id /= 23;
  } while (id != 0);
  // Division produces the lowest digit first.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<LiveSession> new_live_session(LiveServerConfig config, RandomSource& random) {
  auto id = random_hex_token(random, 8);
  if (!id) return fail(id.error());
  LiveSession s;
  s.id = std::move(*id);
  // Must be read before the next line moves config away.
  s.people_limit = config.default_people_limit;
  s.config = std::move(config);
  // Only the address is kept, so the source must outlive the session.
  s.random = &random;
  return s;
}

// Adding a conn that is already present replaces its whole record, including any pairing under
// way. An ended session takes no new connections.
void add_conn(LiveSession& s, ConnId conn, std::string via, bool trusted, std::uint64_t now, std::string source) {
  if (s.ended) return;
  LiveConn c;
  c.via = std::move(via);
  c.source = std::move(source);
  c.connected_at = now;
  c.trusted = trusted;
  // Any other connection is opened by second_pake, once the joiner's confirmation matches.
  c.open = trusted || s.config.skip_pairing;
  s.conns.insert_or_assign(conn, std::move(c));
}

// Answers false only for a known, trusted connection; no conn at all or an unknown one counts as
// needing keys.
bool conn_needs_keys(const LiveSession& s, std::optional<ConnId> conn) {
  if (!conn || s.conns.empty()) return true;
  auto it = s.conns.find(*conn);
  return it == s.conns.end() || !it->second.trusted;
}

LiveConn* find_conn(LiveSession& s, ConnId conn) {
  auto it = s.conns.find(conn);
  return it == s.conns.end() ? nullptr : &it->second;
}

std::optional<LiveConn> remove_conn(LiveSession& s, ConnId conn) {
  auto node = s.conns.extract(conn);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

LiveClient* find_client(LiveSession& s, ClientId id) {
  auto it = s.clients.find(id);
  return it == s.clients.end() ? nullptr : &it->second;
}

PairingKey* find_key(LiveSession& s, std::string_view kid) {
  auto it = s.keys.find(kid);
  return it == s.keys.end() ? nullptr : &it->second;
}

// The key is moved out before the erase, since erasing destroys the entry it refers to.
std::optional<PairingKey> take_key(LiveSession& s, std::string_view kid) {
  auto it = s.keys.find(kid);
  if (it == s.keys.end()) return std::nullopt;
  auto key = std::move(it->second);
  s.keys.erase(it);
  return key;
}

// Any state but away counts, whereas send_to_host also wants state in and a connection, so this
// can be true while a message to the host reaches nobody.
bool host_present(const LiveSession& s) {
  return std::any_of(s.clients.begin(), s.clients.end(), [](const auto& entry) {
    return entry.second.role == LiveRole::host && entry.second.state != ClientState::away;
  });
}

std::uint64_t count_people(const LiveSession& s) {
  std::uint64_t people = 0;
  for (const auto& [id, c] : s.clients) {
    // Hosts and replicas do not count towards the number of people.
    bool person_role = c.role == LiveRole::editor || c.role == LiveRole::viewer || c.role == LiveRole::assistant;
    if (c.state != ClientState::away && person_role && c.of == 0) ++people;
  }
  return people;
}

std::vector<std::pair<ClientId, Bytes>> client_tickets(const LiveSession& s) {
  std::vector<std::pair<ClientId, Bytes>> out;
  for (const auto& [id, c] : s.clients) {
    if (!c.ticket.empty()) out.emplace_back(id, c.ticket);
  }
  return out;
}

// Rejoin keys are left out, so an uninvite that names no kid leaves them in place. The kids are
// copies, which lets handle_uninvite remove keys while it walks the list.
std::vector<std::string> invite_kids(const LiveSession& s) {
  std::vector<std::string> out;
  for (const auto& [kid, key] : s.keys) {
    if (key.kind != KeyKind::rejoin) out.push_back(kid);
  }
  return out;
}

// The colon is not in the invite alphabet, so a rejoin kid cannot collide with a code's tag.
std::string rejoin_kid(ClientId id) { return "h:" + std::to_string(id); }

SharedMessage share(LiveMessage message) { return std::make_shared<const LiveMessage>(std::move(message)); }

void send_to_conn(Actions& out, ConnId conn, SharedMessage message, SharedBytes frame) {
  out.push_back(Send{std::move(message), conn, std::move(frame)});
}

// An unknown client or one without a connection is skipped silently. The client's state is not
// checked here, unlike in broadcast_message.
void send_to_client(LiveSession& s, Actions& out, ClientId id, SharedMessage message, SharedBytes frame) {
  auto* c = find_client(s, id);
  if (c && c->conn) send_to_conn(out, *c->conn, std::move(message), std::move(frame));
}

void send_to_host(LiveSession& s, Actions& out, SharedMessage message) {
  for (const auto& [id, c] : s.clients) {
    if (c.role == LiveRole::host && c.state == ClientState::in && c.conn) send_to_conn(out, *c.conn, message);
  }
}

void broadcast_message(LiveSession& s, Actions& out, SharedMessage message, std::optional<ClientId> except,
                       SharedBytes frame) {
  // Asks for at least double the current size, because reserving the exact need would reallocate
  // on each of several broadcasts into one list. With 100 actions queued and 10 clients it
  // reserves 200, not 110.
  if (out.capacity() < out.size() + s.clients.size())
    out.reserve(std::max(out.size() + s.clients.size(), 2 * out.size()));
  for (const auto& [id, c] : s.clients) {
    // An empty except differs from every id, so then nobody is left out.
    if (c.state == ClientState::in && c.conn && id != except) send_to_conn(out, *c.conn, message, frame);
  }
}

LiveMessage code_gone_message(std::string_view kid, std::string_view reason) {
  auto m = new_message("code-gone");
  m.b = body_from_pairs({{"kid", Value(kid)}, {"reason", Value(reason)}});
  return m;
}

// The default comes first and the maximum second; both have the same type, so the compiler will
// not notice a swap.
LiveMessage limit_message(std::uint64_t default_limit, std::uint64_t max) {
  auto m = new_message("limit");
  m.b = body_from_pairs({{"max", Value::unsigned_int(max)}, {"default", Value::unsigned_int(default_limit)}});
  return m;
}

LiveMessage holds_message(const std::vector<std::pair<std::string, ClientId>>& set,
                          const std::vector<std::string>& clear) {
  ValueMap set_map;
  set_map.reserve(set.size());
  // Pairs are appended without a check for repeats, so the caller must pass each key once.
  for (const auto& [key, client] : set) set_map.push_back({Value(key), Value::unsigned_int(client)});
  ValueArray clear_items;
  clear_items.reserve(clear.size());
  for (const auto& key : clear) clear_items.emplace_back(key);
  auto m = new_message("holds");
  m.b = body_from_pairs({{"set", Value(set_map)}, {"clear", Value(clear_items)}});
  return m;
}

std::optional<ClientId> hold_of(const LiveSession& s, std::string_view key) {
  auto it = s.holds.find(key);
  if (it == s.holds.end()) return std::nullopt;
  return it->second.client;
}

bool is_locked(const LiveSession& s, std::string_view key) { return s.locks.find(key) != s.locks.end(); }

// The list is empty when no host is in, and the message is not kept for later.
Actions inject_to_host(LiveSession& s, LiveMessage message) {
  Actions out;
  send_to_host(s, out, share(std::move(message)));
  return out;
}

namespace detail {

// Throws where random_bytes returns an error, so callers such as new_invite_code can use the bytes
// unchecked.
Bytes draw(Step& st, std::size_t n) {
  auto bytes = random_bytes(*st.s.random, n);
  if (!bytes) throw RandomnessLost{};
  return std::move(*bytes);
}

std::string draw_hex(Step& st, std::size_t n) {
  auto token = random_hex_token(*st.s.random, n);
  if (!token) throw RandomnessLost{};
  return std::move(*token);
}

// Keyed by length first so most kinds are told apart by one comparison; the result does not
// depend on the order of the checks.
Kind kind_of(std::string_view t) {
  // A new kind must stand under the case for its exact length; anywhere else it would never match.
  switch (t.size()) {
    case 3:
      if (t == "bye") return Kind::bye;
      if (t == "key") return Kind::key;
      if (t == "end") return Kind::end;
      break;
    case 4:
      if (t == "ping") return Kind::ping;
      if (t == "pong") return Kind::pong;
      if (t == "edit") return Kind::edit;
      if (t == "hold") return Kind::hold;
      if (t == "snap") return Kind::snap;
      if (t == "save") return Kind::save;
      if (t == "lock") return Kind::lock;
      if (t == "deny") return Kind::deny;
      if (t == "role") return Kind::role;
      break;
    case 5:
      if (t == "moved") return Kind::moved;
      if (t == "valid") return Kind::valid;
      if (t == "limit") return Kind::limit;
      break;
    case 6:
      if (t == "unlock") return Kind::unlock;
      if (t == "invite") return Kind::invite;
      if (t == "remove") return Kind::remove;
      break;
    case 7:
      if (t == "release") return Kind::release;
      if (t == "approve") return Kind::approve;
      break;
    case 8:
      if (t == "presence") return Kind::presence;
      if (t == "handover") return Kind::handover;
      if (t == "uninvite") return Kind::uninvite;
      break;
    case 9:
      if (t == "assistant") return Kind::assistant;
      break;
    default:
      break;
  }
  return Kind::unknown;
}

// A missing field reads as false, so handle_invite makes a multi-use code unless one_time is given
// as true.
bool msg_flag(ValueRef body, std::string_view name) {
  auto v = msg_get(body, name);
  return v && v->as_bool() == true;
}

Value u64_value(std::uint64_t n) { return Value::unsigned_int(n); }

LiveMessage with_body(std::string kind, Pairs pairs) {
  auto m = new_message(std::move(kind));
  m.b = body_from_pairs(pairs);
  return m;
}

// The result has no serial of its own yet; store_key assigns it.
PairingKey pairing_key(KeyKind kind, Bytes secret, std::string context, std::uint64_t ttl, std::uint64_t expires,
                       bool one_time) {
  PairingKey key;
  key.kind = kind;
  key.secret = std::move(secret);
  key.context = std::move(context);
  key.ttl = ttl;
  key.expires = expires;
  key.one_time = one_time;
  return key;
}

void store_key(LiveSession& s, std::string kid, PairingKey key) {
  // Every store takes a fresh number, even under a kid already in use, so a pairing can tell that
  // its key was replaced. If a pairing began with serial 4 and the kid is stored again as 5,
  // second_pake sees the mismatch and refuses it.
  key.serial = s.next_key_serial++;
  s.keys.insert_or_assign(std::move(kid), std::move(key));
}

}  // namespace detail

}  // namespace kl::live
