// The edit log: admission through each client's token bucket, the checks that decide an edit,
// the validating replica, commits, refusals and the saved mark.
#include <algorithm>

#include "live/session/step.hpp"

namespace kl::live {

using namespace detail;

namespace {

// The "commit" envelope, written straight from the edit's values.
template <class WriteTouched>
Bytes write_commit(std::uint64_t q, ClientId c, std::uint64_t n, std::string_view label, ValueRef ops,
                   WriteTouched write_touched) {
  auto head = new_message("commit");
  head.c = c;
  head.n = n;
  head.q = q;
  return write_message(head, 0, [&](Bytes& out) {
    // The head states the number of pairs before they are written, so this 5 must match the pairs
    // below; a key added without raising it would break the encoding.
    write_map_head(out, 5);
    write_text(out, "c");
    write_unsigned(out, c);
    write_text(out, "n");
    write_unsigned(out, n);
    write_text(out, "label");
    write_text(out, label);
    write_text(out, "ops");
    write_value(out, ops);
    write_text(out, "touched");
    write_touched(out);
  });
}

// The log's form of the operations: one map {k, m, f} each, `f` only when given.
void write_touched(Bytes& out, const std::vector<EditOp>& touched) {
  write_array_head(out, touched.size());
  for (const auto& op : touched) {
    write_map_head(out, op.field ? 3 : 2);
    write_text(out, "k");
    write_text(out, op.key);
    write_text(out, "m");
    write_text(out, op.kind);
    if (op.field) {
      write_text(out, "f");
      write_text(out, *op.field);
    }
  }
}

}  // namespace

// Only a text `k` is required: without it entry_from skips the item. An absent field or base stays
// unset, and an absent or empty `m` leaves EditOp's default kind.
std::optional<EditOp> read_op(ValueRef op) {
  auto key = msg_get_str(op, "k");
  if (!key) return std::nullopt;
  EditOp out;
  out.key = std::string(*key);
  if (auto field = msg_get_str(op, "f")) out.field = std::string(*field);
  out.base = msg_get_u64(op, "r");
  if (auto kind = msg_get_str(op, "m"); kind && !kind->empty()) out.kind = first_chars(*kind, 1);
  // The guard may come as a boolean or a number: true and 1 both set it, false and 0 do not.
  if (auto guard = msg_get(op, "g")) out.guard = guard->as_bool() == true || guard->as_unsigned().value_or(0) > 0;
  return out;
}

Bytes commit_message(std::uint64_t q, ClientId c, std::uint64_t n, std::string_view label, ValueRef ops,
                     ValueRef touched) {
  return write_commit(q, c, n, label, ops, [&](Bytes& out) { write_value(out, touched); });
}

Bytes commit_message(std::uint64_t q, ClientId c, std::uint64_t n, std::string_view label, ValueRef ops,
                     const std::vector<EditOp>& touched) {
  return write_commit(q, c, n, label, ops, [&](Bytes& out) { write_touched(out, touched); });
}

// Rebuilds the refuse messages a returning client may have missed. With refusals 3, 5 and 8 kept
// and `from_n` 5, it gives 5 and 8.
std::vector<SharedMessage> refusals_since(const LiveClient& client, std::uint64_t from_n) {
  std::vector<SharedMessage> out;
  for (const auto& refusal : client.refusals) {
    if (refusal.n < from_n) continue;
    auto m = new_message("refuse");
    m.n = refusal.n;
    m.b = refusal.body;
    out.push_back(share(std::move(m)));
  }
  return out;
}

namespace detail {

namespace {

struct Refused {
  std::string_view reason;
  std::optional<ClientId> by;
};

// What an edit holds while it waits, counted against its author's pending allowance.
std::uint64_t envelope_bytes(const Envelope& e) { return sizeof(Envelope) + e.t.size() + e.s.size() + e.b.footprint(); }

const Value& empty_array() {
  static const Value empty{ValueArray{}};
  return empty;
}

// The result refers into `entry.body` or to the static empty array, so the entry must stay in
// place while it is used.
ValueRef ops_of(const EditEntry& entry) {
  auto ops = msg_get(entry.body, "ops");
  return ops ? *ops : empty_array().ref();
}

// The edit has left the author's pending allowance (decided, or discarded as a duplicate).
void settle(LiveSession& s, ClientId author, std::uint64_t bytes) {
  auto* client = find_client(s, author);
  if (!client) return;
  // Both subtractions stop at zero. discard_edits_of zeroes the counters while an edit may still
  // be with the validator, and settling that edit later would otherwise wrap the unsigned values.
  client->pending_edits -= std::min<std::uint64_t>(client->pending_edits, 1);
  client->pending_bytes -= std::min(client->pending_bytes, bytes);
}

// The label and the touched list are read before the body is moved into the entry. `bytes` travels
// along so that settle gives back the amount counted when the edit was queued.
EditEntry entry_from(Envelope envelope, ClientId author, std::uint64_t bytes) {
  EditEntry entry;
  entry.c = author;
  entry.n = envelope.n;
  entry.label = first_chars(msg_get_str(envelope.b, "label").value_or(""), label_chars);
  if (auto touched = msg_get(envelope.b, "touched")) {
    auto items = touched->as_array();
    auto end = std::min(items.size(), touched_max);
    entry.touched.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
      if (auto op = read_op(items[i])) entry.touched.push_back(std::move(*op));
    }
  }
  entry.body = std::move(envelope.b);
  entry.bytes = bytes;
  return entry;
}

bool may_edit(LiveRole role) {
  return role == LiveRole::host || role == LiveRole::editor || role == LiveRole::assistant;
}

// Creations, property writes and unguarded "r" operations go through despite another client's
// hold.
bool checks_holds(const EditOp& op) { return op.kind == "d" || op.kind == "s" || (op.kind == "r" && op.guard); }

// Decides an edit as a whole: the first failing operation refuses all of it, and nothing here
// changes the session. Locks are tested across all touched keys before holds, and holds before
// sequence numbers, so an edit that fails several ways reports them in that order.
std::optional<Refused> check_edit(LiveSession& s, const EditEntry& entry) {
  auto* author = find_client(s, entry.c);
  if (!author || author->removed) return Refused{"gone", {}};
  if (!may_edit(author->role)) return Refused{"role", {}};
  for (const auto& op : entry.touched) {
    if (is_locked(s, op.key)) return Refused{"locked", {}};
  }
  for (const auto& op : entry.touched) {
    if (!checks_holds(op)) continue;
    auto holder = hold_of(s, op.key);
    if (holder && *holder != entry.c) return Refused{"held", holder};
  }
  for (const auto& op : entry.touched) {
    auto found = s.doc_keys.find(op.key);
    const DocKey* e = found == s.doc_keys.end() ? nullptr : &found->second;
    std::optional<ClientId> by;
    if (e) by = e->client;
    bool deleted = e && e->deleted;
    if (op.kind == "c") {
      if (e && !e->deleted) return Refused{"exists", by};
    } else if (op.kind == "d") {
      if (deleted) return Refused{"deleted", by};
      // A delete is measured against the key's last value change, not its last touch. If a key was
      // set at 10 and one of its properties written at 12, a delete based on 10 passes, while an
      // "s" based on 10 is refused because the key's `seq` is 12.
      auto value = s.value_seqs.find(op.key);
      if (op.base && value != s.value_seqs.end() && value->second > *op.base) return Refused{"changed", by};
    } else if (op.kind == "p") {
      if (deleted) return Refused{"deleted", by};
      if (op.base && op.field) {
        auto prop = s.props.find(op.key + '\0' + *op.field);
        PropSeq seen = prop == s.props.end() ? PropSeq{} : prop->second;
        if (seen.seq != *op.base)
          return Refused{"changed", seen.client != 0 ? std::optional(seen.client) : std::nullopt};
      }
    } else {
      if (deleted) return Refused{"deleted", by};
      // A key without an entry counts as sequence 0, so a base given for it must be 0. Without a
      // base there is no comparison.
      if (op.base && (e ? e->seq : 0) != *op.base) return Refused{"changed", by};
    }
  }
  return std::nullopt;
}

// Properties are stored under key, NUL, field in an ordered map, so those of one key lie side by
// side. The NUL keeps the prefix for "a" from also matching the properties of "ab".
void drop_properties(LiveSession& s, const std::string& key) {
  auto prefix = key + '\0';
  auto it = s.props.lower_bound(prefix);
  while (it != s.props.end() && it->first.starts_with(prefix)) it = s.props.erase(it);
}

}  // namespace

namespace {

void trim_log(LiveSession& s) {
  // The byte budget keeps the newest entry, however large: a joiner must be able to catch up on
  // the last commit.
  while (!s.log.empty() && (s.log.size() > s.config.log_cap || (s.log_bytes > log_bytes_max && s.log.size() > 1))) {
    // Entries leave from the old end, because welcome_client takes the front entry's `q` as the
    // limit of how far back the log can serve a client.
    s.log_bytes -= std::min(s.log_bytes, s.log.front().bytes);
    s.log.pop_front();
  }
}

}  // namespace

// The returned entry shares its frame with the one in the log, so it stays usable even if trimming
// removes that one. The size is taken before the commit is moved away.
LogEntry append_log(LiveSession& s, std::uint64_t q, ClientId c, std::uint64_t n, Bytes commit) {
  auto bytes = sizeof(LogEntry) + sizeof(Bytes) + commit.size();
  LogEntry entry{q, c, n, std::make_shared<const Bytes>(std::move(commit)), bytes};
  s.log.push_back(entry);
  s.log_bytes += bytes;
  trim_log(s);
  return entry;
}

void handle_edit(Step& st, ClientId author, ConnId conn, Envelope& envelope) {
  auto& client = *find_client(st.s, author);
  // The author must already be a client, since the lookup above is dereferenced unchecked. A
  // replica's edits are ignored without an answer.
  if (client.role == LiveRole::replica) return;
  auto bytes = envelope_bytes(envelope);
  client.edits.push_back(std::move(envelope));
  client.pending_edits += 1;
  client.pending_bytes += bytes;
  auto queued = client.edits.size();
  // Past the pending allowance a client floods like its 1,001st edit; its first pending edit
  // goes whatever its size, so one large edit from the host's page is no flood.
  bool over_allowance = client.pending_edits > 1 &&
                        (client.pending_edits > pending_edits_max || client.pending_bytes > pending_bytes_max);
  if (queued > edits_removed_over || over_allowance) {
    auto removed = new_message("removed");
    removed.b = body_from_pairs({{"reason", Value("flood")}});
    send_to_conn(st.out, conn, share(std::move(removed)));
    // The notice is queued before the client is dropped, and `client` must not be used from here
    // on.
    drop_client(st, author, true);
    return rekey(st);
  }
  // One warning per flood: the flag stays set until admit_client_edits finds the backlog below
  // `edits_rearm_below`.
  if (queued > edits_warn_over && !client.warned) {
    client.warned = true;
    auto warn = new_message("warn");
    warn.b = body_from_pairs({{"reason", Value("flood")}});
    send_to_conn(st.out, conn, share(std::move(warn)));
  }
  admit_client_edits(st, author);
}

// Moves edits from the client's own backlog to the shared queue, one token each. The bucket
// refills at 100 tokens a second up to `bucket_size`: 250 ms add 25 tokens, one 8 ms tick adds
// 0.8. Edits without a token wait for a later call.
void admit_client_edits(Step& st, ClientId id) {
  auto& s = st.s;
  auto* client = find_client(s, id);
  if (!client) return;
  // A clock reading earlier than the last one counts as no time passed; the unsigned difference
  // would otherwise be huge and fill the bucket.
  double elapsed = st.now > client->bucket_time ? double(st.now - client->bucket_time) : 0.0;
  client->bucket_tokens = std::min(bucket_size, client->bucket_tokens + elapsed / 1000.0 * 100.0);
  client->bucket_time = st.now;
  while (client->bucket_tokens >= 1.0 && !client->edits.empty()) {
    auto envelope = std::move(client->edits.front());
    client->edits.pop_front();
    auto bytes = envelope_bytes(envelope);
    // Numbers must rise. With `last_n` at 7, a resent 6 or 7 is dropped here without an answer and
    // without costing a token.
    if (envelope.n <= client->last_n) {
      settle(s, id, bytes);
      continue;
    }
    client->bucket_tokens -= 1.0;
    // The number is spent on admission, before the edit is decided, so a refused edit cannot be
    // sent again under the same one.
    client->last_n = envelope.n;
    s.edit_queue.push_back(entry_from(std::move(envelope), id, bytes));
  }
  if (client->edits.size() < edits_rearm_below) client->warned = false;
}

void admit_all_edits(Step& st) {
  for (auto& [id, client] : st.s.clients) {
    if (!client.edits.empty()) admit_client_edits(st, id);
  }
}

// Decides queued edits in order. With a validator one edit is out at a time, and the loop stops
// until it is answered or put back; without one, check_edit alone decides. During a handover
// nothing is taken from the queue.
void run_edit_queue(Step& st) {
  auto& s = st.s;
  while (!s.handover && !s.validating && !s.edit_queue.empty()) {
    auto entry = std::move(s.edit_queue.front());
    s.edit_queue.pop_front();
    if (auto refused = check_edit(s, entry)) {
      refuse_message(st, entry.n, entry.c, refused->reason, refused->by);
      settle(s, entry.c, entry.bytes);
      continue;
    }
    if (s.validator) {
      auto validate = new_message("validate");
      // The sequence number the edit would get if accepted; `s.seq` itself moves only in
      // commit_edit.
      validate.q = s.seq + 1;
      validate.b = body_from_pairs({{"c", u64_value(entry.c)},
                                    {"n", u64_value(entry.n)},
                                    {"label", Value(entry.label)},
                                    {"ops", Value(ops_of(entry))}});
      send_to_client(s, st.out, *s.validator, share(std::move(validate)));
      s.validating = std::move(entry);
      s.validating_since = st.now;
      return;
    }
    commit_edit(st, std::move(entry));
  }
}

void validation_result(Step& st, ClientId sender, ValueRef body) {
  auto& s = st.s;
  // Only the validator the edit was shown to may decide it; a replica that joined before the
  // last one, or one dropped for its silence, no longer speaks for the document.
  if (s.validator != sender || !s.validating) return;
  auto entry = std::move(*s.validating);
  s.validating.reset();
  if (s.handover) {
    // Back to the front, so the edit keeps its place; the validator's answer is dropped.
    s.edit_queue.push_front(std::move(entry));
    return;
  }
  // An answer that does not name this edit by both author and number refuses it as "invalid".
  if (msg_get_u64(body, "n") != entry.n || msg_get_u64(body, "c") != entry.c) {
    refuse_message(st, entry.n, entry.c, "invalid", std::nullopt);
  } else if (msg_flag(body, "ok")) {
    // A lock or another's hold may have come while the validator looked: the edit is checked
    // again, so no commit lands on a key locked or held at its commit.
    auto refused = check_edit(s, entry);
    // commit_edit settles the allowance itself, so this path must return before the settle below,
    // which serves the refusals.
    if (!refused) return commit_edit(st, std::move(entry));
    refuse_message(st, entry.n, entry.c, refused->reason, refused->by);
  } else {
    auto reason = msg_get_str(body, "reason");
    refuse_message(st, entry.n, entry.c, reason ? first_chars(*reason, reason_chars) : "invalid", std::nullopt);
  }
  settle(s, entry.c, entry.bytes);
}

// Takes the next sequence number and records it for the touched keys before the commit is logged
// and broadcast. Later check_edit calls compare against these records, so the caller must have run
// the checks first.
void commit_edit(Step& st, EditEntry entry) {
  auto& s = st.s;
  auto q = ++s.seq;
  for (const auto& op : entry.touched) {
    if (op.kind == "r") continue;
    auto& key = s.doc_keys[op.key];
    key.seq = q;
    key.client = entry.c;
    if (op.kind == "p") {
      // A property write raises the key's `seq` and its own entry but leaves `value_seqs` alone,
      // which is what lets a delete based on the value still pass.
      if (op.field) s.props[op.key + '\0' + *op.field] = PropSeq{q, entry.c};
      continue;
    }
    key.deleted = op.kind == "d";
    // A key created again starts without the property sequences of its deleted predecessor.
    if (op.kind == "c") drop_properties(s, op.key);
    s.value_seqs[op.key] = q;
    if (op.kind == "d") {
      auto hold = s.holds.find(op.key);
      if (hold != s.holds.end()) {
        remove_hold(s, hold);
        broadcast_message(s, st.out, share(holds_message({}, {op.key})));
      }
    }
  }
  auto logged = append_log(s, q, entry.c, entry.n,
                           commit_message(q, entry.c, entry.n, entry.label, ops_of(entry), entry.touched));
  // The buffer held by the log is the one sent out, so the commit is encoded once.
  broadcast_message(s, st.out, nullptr, std::nullopt, logged.frame);
  settle(s, entry.c, entry.bytes);
}

void refuse_message(Step& st, std::uint64_t n, ClientId author, std::string_view reason, std::optional<ClientId> by) {
  auto& s = st.s;
  std::vector<std::pair<std::string, Value>> pairs{{"n", u64_value(n)}, {"reason", Value(reason)}};
  if (by) {
    pairs.emplace_back("by", u64_value(*by));
    if (auto* holder = find_client(s, *by)) pairs.emplace_back("by_name", Value(holder->name));
  }
  auto refuse = new_message("refuse");
  refuse.n = n;
  refuse.b = body_from_pairs(pairs);
  // The refusal is kept before it is sent, so that resume can repeat it to a client that was away.
  // Settling the allowance is left to the caller.
  if (auto* client = find_client(s, author)) {
    client->refusals.push_back(Refusal{n, refuse.b});
    while (client->refusals.size() > refusals_kept) client->refusals.pop_front();
  }
  send_to_client(s, st.out, author, share(std::move(refuse)));
}

void handle_save(Step& st, ValueRef body) {
  auto& s = st.s;
  auto q = msg_get_u64(body, "q");
  // A mark beyond the last commit is cut to it: at sequence 40, a reported 50 or no number at all
  // gives 40. welcome_client relies on this mark for log catch-up.
  s.saved_q = q ? std::min(*q, s.seq) : s.seq;
  s.saved_hash = first_chars(msg_get_str(body, "hash").value_or(""), reason_chars);
  auto at = msg_get(body, "at");
  auto saved = new_message("saved");
  saved.b =
      body_from_pairs({{"q", u64_value(s.saved_q)}, {"hash", Value(s.saved_hash)}, {"at", at ? Value(*at) : Value()}});
  broadcast_message(s, st.out, share(std::move(saved)));
}

void discard_edits_of(Step& st, ClientId id) {
  auto& s = st.s;
  auto* client = find_client(s, id);
  if (!client) return;
  // This makes check_edit answer "gone" for an edit of this client that is still with the
  // validator.
  client->removed = true;
  client->edits.clear();
  std::erase_if(s.edit_queue, [id](const EditEntry& e) { return e.c == id; });
  // An edit of it with the validator stays there until the answer, which can then only refuse
  // it: dropped now, the answer about it would decide the next edit shown.
  client->pending_edits = 0;
  client->pending_bytes = 0;
  client->warned = false;
}

// An undecided edit returns to the front of the queue. With no validator set, the next
// run_edit_queue commits it if check_edit passes.
void drop_validator(Step& st) {
  auto& s = st.s;
  auto id = s.validator;
  s.validator.reset();
  if (s.validating) {
    s.edit_queue.push_front(std::move(*s.validating));
    s.validating.reset();
  }
  if (id) snapshot_provider_gone(st, *id);
}

// The newest replica replaces the earlier one. An edit already shown to the old one goes back to
// the front to be shown again, and a late answer from the old one fails the sender test in
// validation_result.
void take_validator(Step& st, ClientId id) {
  auto& s = st.s;
  s.validator = id;
  if (s.validating) {
    s.edit_queue.push_front(std::move(*s.validating));
    s.validating.reset();
  }
}

void time_out_validator(Step& st) {
  auto& s = st.s;
  // Taking the smaller time keeps the difference at zero when the clock reads earlier than the
  // start of the validation.
  if (!s.validator || !s.validating || st.now - std::min(st.now, s.validating_since) < validator_silent_after) return;
  drop_validator(st);
  request_snapshot(st);
}

}  // namespace detail

}  // namespace kl::live
