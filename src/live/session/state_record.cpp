// The session as one record: written for an export or a hand-over, read back to start a session
// on another computer.
#include <algorithm>

#include "live/crypto/labels.hpp"
#include "live/session/invite_code.hpp"
#include "live/session/step.hpp"

namespace kl::live {

using namespace detail;

namespace {

// Written into every record together with `v` 1, and compared exactly on import before any other
// field is used.
inline constexpr std::string_view state_format = "korvelin-live-state";
inline constexpr std::size_t session_id_chars = 64;
// Milliseconds, so an imported invite lives at most 24 hours however much time its record claims
// is left.
inline constexpr std::uint64_t invite_left_max = 86400000;

// Admitted edits not yet decided are not in the record: their authors' numbers go back below
// them, so the session started from it takes them again.
std::map<ClientId, std::uint64_t> first_pending(const LiveSession& s) {
  // Keeps the lowest undecided edit number per author. With numbers 7 and 8 queued and 6 in
  // validation, the author's entry ends at 6; taking the minimum means the order of the walk does
  // not matter.
  std::map<ClientId, std::uint64_t> out;
  auto note = [&](const EditEntry& e) {
    auto [it, fresh] = out.try_emplace(e.c, e.n);
    if (!fresh) it->second = std::min(it->second, e.n);
  };
  for (const auto& e : s.edit_queue) note(e);
  if (s.validating) note(*s.validating);
  return out;
}

std::string_view exported_role(const LiveClient& c, std::optional<ClientId> new_host) {
  // With a new host named, the record must not show two hosts: that client becomes "host", the
  // present one "editor", and the others keep their role.
  if (!new_host) return role_name(c.role);
  if (c.id == *new_host) return "host";
  return c.role == LiveRole::host ? "editor" : role_name(c.role);
}

Value client_record(const LiveClient& c, std::optional<ClientId> new_host,
                    const std::map<ClientId, std::uint64_t>& pending) {
  auto last_n = c.last_n;
  // Stepping back to just below the first undecided edit lets the author send it again: with
  // last_n 8 and edit 6 undecided, 5 is written. An edit number of 0 would wrap to the largest
  // value, and the minimum then keeps last_n as it was.
  if (auto it = pending.find(c.id); it != pending.end()) last_n = std::min(last_n, it->second - 1);
  Pairs pairs{{"c", u64_value(c.id)},       {"name", Value(c.name)},
              {"device", Value(c.device)},  {"role", Value(exported_role(c, new_host))},
              {"prefix", Value(c.prefix)},  {"token", Value(c.token)},
              {"last_n", u64_value(last_n)}};
  // The ticket and `of` are written only when set; client_from reads their absence back as empty
  // and 0.
  if (!c.ticket.empty()) pairs.emplace_back("ticket", Value(c.ticket));
  if (c.of != 0) pairs.emplace_back("of", u64_value(c.of));
  return body_from_pairs(pairs);
}

Value log_record(const LogEntry& e) {
  // The session wrote the frame itself: it reads back.
  auto commit = decode_envelope(*e.frame);
  ValueRef b = commit->b;
  // Label, ops and touched exist only inside the frame, so they are read back from it, while q, c
  // and n come from the entry itself. Absent ops or touched are written as an empty value, so each
  // log record has the same six fields.
  return body_from_pairs({{"q", u64_value(e.q)},
                          {"c", u64_value(e.c)},
                          {"n", u64_value(e.n)},
                          {"label", Value(msg_get_str(b, "label").value_or(""))},
                          {"ops", Value(msg_get(b, "ops").value_or(Value().ref()))},
                          {"touched", Value(msg_get(b, "touched").value_or(Value().ref()))}});
}

// --- reading ---

std::uint64_t integer_at(ArrayRef items, std::size_t i) {
  // A row that is too short and an element that is not an unsigned integer both read as 0, so
  // short rows do not fail the import.
  return i < items.size() ? items[i].as_unsigned().value_or(0) : 0;
}

LiveClient client_from(ValueRef record, ClientId id) {
  LiveClient c;
  c.id = id;
  // Nobody is connected to the new session yet, so a recorded client starts as away and without a
  // connection, whatever its state was at export.
  c.state = ClientState::away;
  c.via = "lan";
  // An absent or unknown role falls back to editor.
  c.role = parse_role(msg_get(record, "role")).value_or(LiveRole::editor);
  c.name = text_of(record, "name");
  c.device = text_of(record, "device");
  c.prefix = text_of(record, "prefix");
  c.token = text_of(record, "token");
  auto ticket = msg_get(record, "ticket");
  auto bytes = ticket ? ticket->as_binary() : std::nullopt;
  // Only a ticket of exactly 32 bytes is taken; with another length the client is still imported,
  // but its ticket stays empty.
  if (bytes && bytes->size() == 32) c.ticket = Bytes(bytes->begin(), bytes->end());
  c.last_n = msg_get_u64(record, "last_n").value_or(0);
  c.of = ClientId(msg_get_u64(record, "of").value_or(0));
  return c;
}

void add_log_entry(LiveSession& s, ValueRef record, std::uint64_t q) {
  // Both fallbacks are named locals because the references taken from them have to stay valid
  // through the whole commit_message call.
  const Value nil;
  const Value empty{ValueArray{}};
  auto c = ClientId(msg_get_u64(record, "c").value_or(0));
  auto n = msg_get_u64(record, "n").value_or(0);
  // The frame is built anew with commit_message, the counterpart of log_record: joiners catching
  // up are sent these frames as they are, so they need the form of a "commit" message.
  append_log(
      s, q, c, n,
      commit_message(q, c, n, msg_get_str(record, "label").value_or(""), msg_get(record, "ops").value_or(nil.ref()),
                     msg_get(record, "touched").value_or(empty.ref())));
}

// Unlike a bad client or log record, an unusable invite is skipped and the import goes on.
void add_invite(LiveSession& s, ValueRef record) {
  auto display = msg_get_str(record, "code");
  auto code = display ? parse_code(*display) : std::nullopt;
  if (!code) return;
  auto secret = msg_get(record, "secret");
  auto secret_bytes = secret ? secret->as_binary() : std::nullopt;
  // The secret is stored beside the display code it can be parsed from; when the two disagree the
  // invite is dropped.
  if (!secret_bytes ||
      !std::equal(secret_bytes->begin(), secret_bytes->end(), code->secret.begin(), code->secret.end()))
    return;
  auto left = msg_get_u64(record, "left");
  // The first invite with a given tag wins, and a tag already used as a kid by another key is not
  // replaced. An invite with no time left is not revived.
  if (find_key(s, code->tag) || !left || *left == 0) return;
  auto one_time = msg_get(record, "one_time");
  auto ttl = std::min(*left, invite_left_max);
  // The import is given no time, so the remaining milliseconds serve as both lifetime and expiry,
  // counted from a clock at 0. The context is not in the record and is rebuilt from the tag.
  auto key = pairing_key(KeyKind::code, Bytes(code->secret.begin(), code->secret.end()),
                         std::string(labels::lan_code_context) + code->tag, ttl, ttl,
                         one_time && one_time->as_bool().value_or(false));
  key.display = std::string(*display);
  s.carried.push_back(code->tag);
  store_key(s, code->tag, std::move(key));
}

}  // namespace

// Connections, holds and presence are left out, since they mean nothing on another computer. The
// rows under "keys" and "props" are positional arrays, so their element order must match what
// import_live_state reads.
Value encode_live_state(const LiveSession& s, std::optional<ClientId> new_host) {
  auto pending = first_pending(s);
  ValueArray locks(s.locks.begin(), s.locks.end());
  ValueArray clients;
  for (const auto& [id, c] : s.clients) {
    // Clients still waiting for admission, those without a token and replicas are not carried
    // over.
    if (c.state == ClientState::waiting || c.token.empty() || c.role == LiveRole::replica) continue;
    clients.push_back(client_record(c, new_host, pending));
  }
  ValueArray log;
  log.reserve(s.log.size());
  for (const auto& entry : s.log) log.push_back(log_record(entry));
  ValueArray keys;
  keys.reserve(s.doc_keys.size());
  for (const auto& [key, e] : s.doc_keys) {
    auto value = s.value_seqs.find(key);
    // The row is key, seq, client, deleted, value seq. A 0 in the last place stands for no entry
    // in `value_seqs`, and the import stores none for it.
    keys.push_back(Value(ValueArray{Value(key), u64_value(e.seq), u64_value(e.client), Value(e.deleted),
                                    u64_value(value == s.value_seqs.end() ? 0 : value->second)}));
  }
  ValueArray props;
  props.reserve(s.props.size());
  for (const auto& [name, p] : s.props)
    props.push_back(Value(ValueArray{Value(name), u64_value(p.seq), u64_value(p.client)}));
  ValueArray invites;
  for (const auto& [kid, key] : s.keys) {
    // Only pairing codes travel; rejoin keys are made again from the clients' tickets on import.
    // Skipping expired codes also keeps the subtraction for "left" from wrapping: an expiry of
    // 610000 at time 10000 gives 600000.
    if (key.kind != KeyKind::code || key.expires <= s.now) continue;
    invites.push_back(body_from_pairs({{"code", Value(key.display)},
                                       {"secret", Value(key.secret)},
                                       {"one_time", Value(key.one_time)},
                                       {"left", u64_value(key.expires - s.now)}}));
  }
  return body_from_pairs({{"format", Value(state_format)},
                          {"v", u64_value(1)},
                          {"session", Value(s.id)},
                          {"app", Value(s.config.app)},
                          {"schema", u64_value(s.config.schema)},
                          {"seq", u64_value(s.seq)},
                          {"next_client", u64_value(s.next_client)},
                          {"saved", body_from_pairs({{"q", u64_value(s.saved_q)}, {"hash", Value(s.saved_hash)}})},
                          {"locks", Value(locks)},
                          {"clients", Value(clients)},
                          {"log", Value(log)},
                          {"keys", Value(keys)},
                          {"props", Value(props)},
                          {"invites", Value(invites)},
                          {"people_limit", u64_value(s.people_limit)}});
}

// The session is built in a local and returned only at the end, so a failure part way leaves no
// half-filled session behind. Faulty clients, log entries, keys and props end the import; faulty
// locks and invites are passed over.
Result<LiveSession> import_live_state(LiveServerConfig config, ValueRef state, RandomSource& random) {
  auto format = msg_get_str(state, "format");
  // An absent field compares unequal here, so a record without format or version is refused too.
  if (format != state_format || msg_get_u64(state, "v") != 1u) return fail("not a session state");
  auto schema = msg_get_u64(state, "schema");
  if (text_of(state, "app") != config.app || schema != std::uint64_t(config.schema)) {
    return fail("another app or schema");
  }
  // The configuration is moved away here, so the checks that read it have to come first. The new
  // session also supplies the values a record may lack, such as the people limit.
  auto made = new_live_session(std::move(config), random);
  if (!made) return fail(made.error());
  auto s = std::move(*made);

  // Set before the rejoin keys are made below, because their context includes the session id.
  s.id = first_chars(msg_get_str(state, "session").value_or(""), session_id_chars);
  s.seq = msg_get_u64(state, "seq").value_or(0);
  s.next_client = ClientId(msg_get_u64(state, "next_client").value_or(1));
  if (auto saved = msg_get(state, "saved")) {
    s.saved_q = msg_get_u64(*saved, "q").value_or(0);
    s.saved_hash = text_of(*saved, "hash");
  }
  for (auto item : msg_get_array(state, "locks")) {
    if (auto key = item.as_text()) s.locks.emplace(*key);
  }
  if (auto limit = msg_get_u64(state, "people_limit")) s.people_limit = std::min(*limit, people_limit_max);
  for (auto record : msg_get_array(state, "clients")) {
    auto id = msg_get_u64(record, "c");
    if (!id) return fail("client id");
    // Of two records with the same id, the later one replaces the earlier.
    s.clients.insert_or_assign(ClientId(*id), client_from(record, ClientId(*id)));
  }
  // The record's log may be longer than this session keeps: it is trimmed as a commit would.
  // Its positions rise strictly and none lies past `seq`: joiners catch up from them and the next
  // commit takes `seq` + 1, so a log out of order would reach them out of order.
  std::uint64_t last_q = 0;
  for (auto record : msg_get_array(state, "log")) {
    auto q = msg_get_u64(record, "q");
    if (!q) return fail("log seq");
    // With `seq` 12, the positions 9, 10, 12 pass, since gaps are allowed, while 10 followed by
    // 10, or a 13, is refused. Starting from 0 also refuses a position of 0.
    if (*q <= last_q || *q > s.seq) return fail("not a session state");
    last_q = *q;
    add_log_entry(s, record, *q);
  }
  for (auto item : msg_get_array(state, "keys")) {
    if (item.kind() != ValueKind::array) return fail("key");
    auto parts = item.as_array();
    auto name = parts.empty() ? std::nullopt : parts[0].as_text();
    if (!name) return fail("key name");
    std::string key(*name);
    // The fifth element may be missing, and then the key simply has no value seq.
    if (parts.size() > 4) {
      if (auto value = parts[4].as_unsigned(); value && *value > 0) s.value_seqs[key] = *value;
    }
    auto& entry = s.doc_keys[key];
    entry.seq = integer_at(parts, 1);
    entry.client = ClientId(integer_at(parts, 2));
    entry.deleted = parts.size() > 3 && parts[3].as_bool().value_or(false);
  }
  for (auto item : msg_get_array(state, "props")) {
    if (item.kind() != ValueKind::array) return fail("prop");
    auto parts = item.as_array();
    auto name = parts.empty() ? std::nullopt : parts[0].as_text();
    if (!name) return fail("prop key");
    s.props.insert_or_assign(std::string(*name), PropSeq{integer_at(parts, 1), ClientId(integer_at(parts, 2))});
  }
  // Runs after the clients and the id are in place, as it needs both. These keys let recorded
  // clients pair again with the ticket they already hold, without a new invite.
  for (const auto& [id, ticket] : client_tickets(s)) {
    store_key(s, rejoin_kid(id),
              pairing_key(KeyKind::rejoin, ticket, std::string(labels::rejoin_context) + s.id, never_expires,
                          never_expires, false));
  }
  // Comes after the rejoin keys, so the duplicate check in add_invite sees those as well.
  for (auto record : msg_get_array(state, "invites")) add_invite(s, record);
  return s;
}

}  // namespace kl::live
