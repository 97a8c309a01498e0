/*
 * Turns a connection's first message into a client of the session, or refuses it. session_hello
 * checks protocol, app and schema, then takes one of three ways: a host or replica is admitted at
 * once, a `resume` map binds the connection to an existing client, and others become editors or
 * assistants who may have to wait for the host. Admission and resumption both end in
 * welcome_client, which describes the session and picks how the client catches up. Refusing
 * removes the connection from the session, so code that has refused must return without touching
 * that connection's record again.
 */
#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

// With no token configured nothing matches, not even an empty one. The comparison takes constant
// time so that its duration does not tell how much of a guess was right.
bool holds_token(const LiveSession& s, ValueRef body) {
  auto token = msg_get_str(body, "token");
  return !s.config.token.empty() && token && equal_in_constant_time(as_bytes(*token), as_bytes(s.config.token));
}

Value peer_entry(const LiveClient& c, Pairs head) {
  head.emplace_back("name", Value(c.name));
  head.emplace_back("role", Value(role_name(c.role)));
  head.emplace_back("via", Value(c.via));
  if (c.of != 0) head.emplace_back("of", u64_value(c.of));
  return body_from_pairs(head);
}

ClientId next_free_id(LiveSession& s) {
  // Ids wrap after 2^32 - 1; 0 means "none" and an id in use is never handed out twice.
  for (std::size_t tries = 0; tries <= s.clients.size() + 1; ++tries) {
    // The number of tries is enough: with two clients there are four, and at most three numbers
    // can be passed over, 0 and the two in use.
    auto id = s.next_client++;
    if (id != 0 && !s.clients.contains(id)) return id;
  }
  return 0;
}

// Links both sides, the connection to the client and the client to the connection, and copies what
// the connection already knows about its key. It neither admits nor answers; the caller does that.
// The connection must exist.
ClientId new_client(Step& st, ConnId conn, ValueRef body, LiveRole role) {
  auto token = draw_hex(st, 16);
  auto id = next_free_id(st.s);
  auto& c = *find_conn(st.s, conn);
  c.joined = true;
  c.client = id;
  LiveClient client;
  client.id = id;
  client.conn = conn;
  client.role = role;
  client.name = first_chars(text_of(body, "name"), name_chars);
  client.device = first_chars(text_of(body, "device"), name_chars);
  client.via = c.via;
  client.kid = c.kid;
  client.aud = c.aud;
  client.ticket = c.ticket;
  if (auto proof = msg_get(body, "proof")) client.proof = Value(*proof);
  // An oversized assertion or picture is left out and the join goes on without it.
  if (auto assertion = msg_get_str(body, "assertion"); assertion && assertion->size() <= assertion_max) {
    client.assertion = std::string(*assertion);
  }
  if (auto picture = msg_get(body, "picture");
      picture && picture->as_binary() && picture->as_binary()->size() <= picture_max) {
    client.picture = Value(*picture);
  }
  client.prefix = client_prefix(id);
  client.token = std::move(token);
  client.hash = text_of(body, "hash");
  client.last_seen = st.now;
  // The edit bucket starts counting here; from zero, the first refill would span the whole clock.
  client.bucket_time = st.now;
  st.s.clients.insert_or_assign(id, std::move(client));
  return id;
}

// Which person an assistant joins for: the owner must be in and a host or editor.
bool owner_fits(LiveSession& s, ClientId owner) {
  auto* o = find_client(s, owner);
  return o && o->state == ClientState::in && (o->role == LiveRole::host || o->role == LiveRole::editor);
}

// Binds a new connection to an existing client. The checks come first and change nothing but the
// refused connection; after them the old connection is replaced, lost holds are taken again and
// the client is welcomed with what it missed.
void resume(Step& st, ConnId conn, const Envelope& envelope, ValueRef r) {
  auto& s = st.s;
  ValueRef body = envelope.b;
  auto id = ClientId(msg_get_u64(r, "c").value_or(0));
  auto token = msg_get_str(r, "token");
  auto* client = id == 0 ? nullptr : find_client(s, id);
  // An unknown id, a client still waiting and a wrong token give the same reason, so the answer
  // does not reveal which it was.
  if (!client || client->state == ClientState::waiting || client->token.empty() || !token ||
      !equal_in_constant_time(as_bytes(*token), as_bytes(client->token))) {
    return deny_and_close(st, conn, "resume");
  }
  auto& c = *find_conn(s, conn);
  // A rejoin key opens the way back for its own client only.
  if (c.kid.starts_with("h:") && c.kid != rejoin_kid(id)) return deny_and_close(st, conn, "resume");
  // A host or replica returns only the way it may come: trusted or with the session token, and a
  // host only while no other host is present.
  if (client->role == LiveRole::host || client->role == LiveRole::replica) {
    if (!c.trusted && !holds_token(s, body)) return deny_and_close(st, conn, "role");
    if (client->role == LiveRole::host) {
      for (const auto& [other_id, other] : s.clients) {
        if (other_id != id && other.role == LiveRole::host && other.state != ClientState::away) {
          return deny_and_close(st, conn, "host-taken");
        }
      }
    }
  }
  // The old connection is taken out before the client points to the new one, so a client has one
  // connection at a time.
  if (client->conn) {
    remove_conn(s, *client->conn);
    st.out.push_back(Close{"replaced", *client->conn});
  }
  auto from = msg_get_u64(r, "q").value_or(0);
  // Remembered before it is overwritten: "back" is announced at the end only for a client that was
  // away.
  auto before = client->state;
  client->conn = conn;
  client->state = ClientState::in;
  client->last_seen = st.now;
  client->via = c.via;
  client->aud = c.aud;
  // A rejoin key is just the way back in, so it does not replace the key id the client first came
  // with.
  if (!c.kid.empty() && !c.kid.starts_with("h:")) client->kid = c.kid;
  if (client->ticket.empty()) client->ticket = c.ticket;
  client->hash = text_of(body, "hash");
  c.joined = true;
  c.client = id;

  std::vector<std::pair<std::string, ClientId>> taken;
  std::size_t seen = 0;
  for (auto item : msg_get_array(r, "holds")) {
    auto key = item.as_text();
    if (!key) continue;
    // Text keys count toward the limit even when they are already held, so a long list is cut off
    // whatever it contains.
    if (++seen > hold_keys_per_message) break;
    // A hold that someone took in the meantime stays theirs.
    if (s.holds.find(*key) != s.holds.end()) continue;
    std::string k(*key);
    if (add_hold(s, k, id, st.now + hold_ttl)) taken.emplace_back(std::move(k), id);
  }

  // The holds were retaken before this, so the list in the welcome already includes them.
  welcome_client(st, id, true, from);
  ensure_rejoin_key(st, id);
  if (client->role == LiveRole::host) carried_codes(st);

  // Without an `n` the start is the highest possible number, so old refusals are in effect not
  // repeated.
  auto since = msg_get_u64(r, "n").value_or(UINT64_MAX);
  for (auto& refusal : refusals_since(*client, since)) send_to_conn(st.out, conn, std::move(refusal));
  if (!taken.empty()) broadcast_message(s, st.out, share(holds_message(taken, {})));
  // Nobody is told of a replica coming or going, so nobody is told of it coming back either.
  if (before == ClientState::away && client->role != LiveRole::replica) {
    broadcast_message(s, st.out, share(with_body("peer", {{"c", u64_value(id)}, {"state", Value("back")}})), id);
  }
}

}  // namespace

// The reason is queued before the close, so it goes out ahead of the end of the connection.
void deny_and_close(Step& st, ConnId conn, std::string_view reason) {
  remove_conn(st.s, conn);
  send_to_conn(st.out, conn, share(with_body("deny", {{"reason", Value(reason)}})));
  st.out.push_back(Close{std::string(reason), conn});
}

void session_hello(Step& st, ConnId conn, const Envelope& envelope) {
  auto& s = st.s;
  if (envelope.t != "hello") {
    remove_conn(s, conn);
    st.out.push_back(Close{"hello expected", conn});
    return;
  }
  ValueRef body = envelope.b;
  // A missing version fails this too, since an empty optional differs from 1.
  if (msg_get_u64(body, "v") != 1u) return deny_and_close(st, conn, "protocol");
  if (!s.config.app.empty() && text_of(body, "app") != s.config.app) return deny_and_close(st, conn, "app");
  if (msg_get_u64(body, "schema").value_or(0) != s.config.schema) return deny_and_close(st, conn, "schema");
  auto role = parse_role(msg_get(body, "role"));
  auto& c = *find_conn(s, conn);
  if (role == LiveRole::host || role == LiveRole::replica) {
    if (!c.trusted && !holds_token(s, body)) return deny_and_close(st, conn, "role");
    if (role == LiveRole::host && host_present(s)) return deny_and_close(st, conn, "host-taken");
    auto id = new_client(st, conn, body, *role);
    // The replica becomes validator before it is welcomed, and an edit waiting on an earlier one
    // goes back to the queue.
    if (role == LiveRole::replica) take_validator(st, id);
    return admit_client(st, id);
  }
  // This comes after the host and replica branch, so a hello naming either role makes a new client
  // even when it carries `resume`.
  if (auto r = msg_get(body, "resume"); r && r->kind() == ValueKind::map) return resume(st, conn, envelope, *r);

  ClientId owner = 0;
  if (c.owner != 0) {
    if (!owner_fits(s, c.owner)) return deny_and_close(st, conn, "role");
    owner = c.owner;
  } else if (auto a = msg_get(body, "assistant")) {
    if (!s.config.skip_pairing && !c.trusted && !holds_token(s, body)) return deny_and_close(st, conn, "role");
    auto kid = msg_get_str(*a, "kid").value_or("");
    auto secret_value = msg_get(*a, "secret");
    auto secret = secret_value ? secret_value->as_binary() : std::nullopt;
    auto* key = find_key(s, kid);
    if (!key || key->kind != KeyKind::assistant || key->expires <= st.now || !secret ||
        !equal_in_constant_time(*secret, key->secret)) {
      return deny_and_close(st, conn, "role");
    }
    // The owner is copied out before the key is taken, and `key` is not used afterwards. The key
    // is taken even if the owner then turns out not to fit.
    owner = key->owner;
    take_key(s, kid);
    if (!owner_fits(s, owner)) return deny_and_close(st, conn, "role");
  }

  auto people = count_people(s);
  // With a limit of 5, a newcomer meeting 4 people fits (4 < 4 is false) and one meeting 5 is
  // over. Assistants are exempt. Being over refuses the newcomer only in an open session;
  // otherwise the host is told and decides.
  bool over = owner == 0 && s.people_limit - 1 < people;
  if (over && s.config.open) return deny_and_close(st, conn, "full");
  auto id = new_client(st, conn, body, owner == 0 ? LiveRole::editor : LiveRole::assistant);
  auto& client = *find_client(s, id);
  client.of = owner;
  // The host's own assistant needs no approval; in a session that is not open, an editor's
  // assistant waits like anybody else.
  if (s.config.open || (owner != 0 && find_client(s, owner)->role == LiveRole::host)) return admit_client(st, id);

  send_to_conn(st.out, conn, share(new_message("waiting")));
  Pairs join{{"c", u64_value(id)},
             {"name", Value(client.name)},
             {"device", Value(client.device)},
             {"via", Value(client.via)},
             {"kid", Value(client.kid)},
             {"proof", client.proof},
             {"assertion", Value(client.assertion)},
             {"picture", client.picture}};
  if (!client.aud.empty()) join.emplace_back("aud", Value(client.aud));
  if (owner != 0) {
    join.emplace_back("assistant",
                      body_from_pairs({{"of", u64_value(owner)}, {"of_name", Value(find_client(s, owner)->name)}}));
  }
  if (over) {
    join.emplace_back("over",
                      body_from_pairs({{"limit", u64_value(s.people_limit)}, {"people", u64_value(people + 1)}}));
  }
  send_to_host(s, st.out, share(with_body("join", std::move(join))));
}

// The step from waiting or new to present: the client is welcomed first and then announced to the
// others. A replica is not announced.
void admit_client(Step& st, ClientId id) {
  auto& client = *find_client(st.s, id);
  client.state = ClientState::in;
  welcome_client(st, id, false, 0);
  ensure_rejoin_key(st, id);
  if (client.role == LiveRole::replica) return;
  if (client.role == LiveRole::host) carried_codes(st);
  auto peer = peer_entry(client, {{"c", u64_value(id)}, {"state", Value("in")}});
  auto m = new_message("peer");
  m.b = std::move(peer);
  broadcast_message(st.s, st.out, share(std::move(m)), id);
}

void welcome_client(Step& st, ClientId id, bool resumed, std::uint64_t from) {
  auto& s = st.s;
  auto& client = *find_client(s, id);
  if (!client.conn) return;
  // The lowest position the log can continue from. If its oldest entry is 11, a client that has 10
  // needs 11 onward and can be served; one at 9 cannot. With an empty log only a client already at
  // `s.seq` qualifies.
  auto floor = s.log.empty() ? s.seq : s.log.front().q - 1;
  bool from_log = false;
  if (resumed) {
    // A position ahead of the session's own is not trusted and leads to a snapshot instead.
    from_log = from <= s.seq && from >= floor;
  } else if (!client.hash.empty() && client.hash == s.saved_hash && s.saved_q >= floor) {
    // A newcomer holding the very document last saved needs just the commits since that save.
    from_log = true;
    from = s.saved_q;
  }
  std::string_view catchup = "snapshot";
  // The order of these cases matters: a replica gets no catch-up even if the log would do, while
  // an assistant goes without only when the log does not fit.
  if (client.role == LiveRole::replica) {
    catchup = "none";
  } else if (from_log) {
    catchup = "log";
  } else if (client.role == LiveRole::assistant && client.of != 0) {
    catchup = "none";
  }

  ValueArray peers;
  for (const auto& [other_id, other] : s.clients) {
    if (other_id == id || other.state != ClientState::in || other.role == LiveRole::replica) continue;
    peers.push_back(peer_entry(other, {{"c", u64_value(other_id)}}));
  }
  ValueMap holds;
  for (const auto& [key, hold] : s.holds) holds.push_back({Value(key), u64_value(hold.client)});
  ValueArray locks;
  for (const auto& key : s.locks) locks.emplace_back(key);
  Pairs body{{"c", u64_value(id)},
             {"prefix", Value(client.prefix)},
             {"role", Value(role_name(client.role))},
             {"token", Value(client.token)},
             {"session", Value(s.id)},
             {"app", Value(s.config.app)},
             {"schema", u64_value(s.config.schema)},
             {"peers", Value(peers)},
             {"holds", Value(holds)},
             {"locks", Value(locks)},
             {"saved", body_from_pairs({{"q", u64_value(s.saved_q)}, {"hash", Value(s.saved_hash)}})},
             {"catchup", Value(catchup)},
             {"last_n", u64_value(client.last_n)}};
  if (client.role == LiveRole::host)
    body.emplace_back("limit", limit_message(s.config.default_people_limit, s.people_limit).b);
  auto welcome = with_body("welcome", std::move(body));
  welcome.s = s.id;
  welcome.q = s.seq;
  auto conn = *client.conn;
  send_to_conn(st.out, conn, share(std::move(welcome)));
  if (catchup == "snapshot") {
    // The client is listed as waiting before the snapshot is requested.
    s.snapshot_waiters.push_back(id);
    request_snapshot(st);
  } else if (catchup == "log") {
    for (const auto& entry : s.log) {
      // The client already has `from` itself, so sending starts one above it; at `from` equal to
      // `s.seq` nothing follows the welcome.
      if (entry.q > from) send_to_conn(st.out, conn, nullptr, entry.frame);
    }
  }
}

}  // namespace kl::live::detail
