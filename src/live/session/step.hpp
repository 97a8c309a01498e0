#pragma once
// Inside the session: one operation's context and the handlers the dispatcher and the tick
// share. Not for use outside src/live/session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/session/session.hpp"

namespace kl::live::detail {

// Thrown when the random source fails; the entries turn it into "os randomness". Every
// operation draws before it changes anything it could not leave half done.
struct RandomnessLost {};

struct Step {
  LiveSession& s;
  Actions& out;
  std::uint64_t now;
};

// Runs one operation; a lost random source ends it with "os randomness".
template <class Body>
Result<Actions> run_step(LiveSession& s, std::uint64_t now, Body body) {
  Actions out;
  Step st{s, out, now};
  try {
    body(st);
  } catch (const RandomnessLost&) {
    return fail(randomness_error);
  }
  return out;
}

Bytes draw(Step& st, std::size_t n);
std::string draw_hex(Step& st, std::size_t n);

enum class Kind : std::uint8_t {
  unknown,
  ping,
  pong,
  presence,
  bye,
  edit,
  hold,
  release,
  moved,
  assistant,
  snap,
  valid,
  save,
  lock,
  unlock,
  handover,
  end,
  invite,
  uninvite,
  key,
  approve,
  deny,
  remove,
  role,
  limit,
};
Kind kind_of(std::string_view t);

// Pairing and keys.
void pake_step(Step& st, ConnId conn, const Envelope& envelope);
void count_wrong_try(Step& st, std::string_view kid);
// Releases a one-time key a pairing had reserved.
void end_pairing(LiveSession& s, ConnId conn, const Pairing& pairing);
// A pairing whose connection ended before its confirmation: ends it and counts the try.
void abandon_pairing(Step& st, ConnId conn, const Pairing& pairing);
void new_invite_code(Step& st, bool one_time, std::uint64_t ttl, std::optional<std::string> replaces);
void ensure_rejoin_key(Step& st, ClientId id);
void carried_codes(Step& st);
void rekey(Step& st);
void handle_invite(Step& st, ValueRef body);
void handle_uninvite(Step& st, ValueRef body);
void handle_key(Step& st, ValueRef body);

// Hello and admission.
void deny_and_close(Step& st, ConnId conn, std::string_view reason);
void session_hello(Step& st, ConnId conn, const Envelope& envelope);
void admit_client(Step& st, ClientId id);
void welcome_client(Step& st, ClientId id, bool resumed, std::uint64_t from);

// Host control.
void host_client_action(Step& st, Kind kind, ValueRef body);
void handle_limit(Step& st, ValueRef body);
void handle_presence(Step& st, ClientId sender, ValueRef body);
void handle_bye(Step& st, ClientId sender);
void remove_assistants_of(Step& st, ClientId person);

// Holds and locks.
void handle_hold(Step& st, ClientId sender, ValueRef body);
void handle_release(Step& st, ClientId sender, ValueRef body);
void handle_lock(Step& st, ValueRef body, bool lock);
void expire_holds(Step& st);
void drop_holds_of(Step& st, ClientId id);
// Gives the hold when the client may hold one more key; false when its allowance is spent.
bool add_hold(LiveSession& s, const std::string& key, ClientId client, std::uint64_t expires);
void remove_hold(LiveSession& s, std::map<std::string, Hold, std::less<>>::iterator at);

// Assistants.
void assistant_key(Step& st, ClientId asker, ConnId conn);

// Departure and end.
void drop_client(Step& st, ClientId id, bool removed);
void end_session(Step& st, std::string_view reason);
void forget_departed(Step& st);
// A waiting client the host's windows were asked about is gone: "peer" {c, "gone"} closes its
// "join" there.
void tell_host_gone(Step& st, ClientId id);

// The edit log.
void handle_edit(Step& st, ClientId author, ConnId conn, Envelope& envelope);
void admit_client_edits(Step& st, ClientId id);
void admit_all_edits(Step& st);
void run_edit_queue(Step& st);
void validation_result(Step& st, ClientId sender, ValueRef body);
// A removed client's edits go with it: those still in its own list and in the queue are dropped
// undecided, and any of its edits met later (the one with the validator) is refused "gone".
void discard_edits_of(Step& st, ClientId id);
void commit_edit(Step& st, EditEntry entry);
void refuse_message(Step& st, std::uint64_t n, ClientId author, std::string_view reason, std::optional<ClientId> by);
void handle_save(Step& st, ValueRef body);
// Appends a commit to the log, written once for every send and catch-up, then drops the oldest
// entries past the log's cap or its byte budget.
LogEntry append_log(LiveSession& s, std::uint64_t q, ClientId c, std::uint64_t n, Bytes commit);
// A validator that left, or fell silent on an edit, stops validating; its edit goes back to the
// front of the queue.
void drop_validator(Step& st);
// The last replica to join validates; an edit shown to the one before goes to it instead.
void take_validator(Step& st, ClientId id);
void time_out_validator(Step& st);

// Hand-over.
void handover_state(Step& st, ClientId asker, ValueRef body);
void session_moved(Step& st, ClientId sender, ValueRef body);

// Snapshots.
void request_snapshot(Step& st);
void forward_snapshot(Step& st, ClientId sender, ValueRef body);
// The provider asked for a snapshot is gone: its joiner goes back to the front of the queue.
void snapshot_provider_gone(Step& st, ClientId id);

// Message and key builders.
using Pairs = std::vector<std::pair<std::string, Value>>;
LiveMessage with_body(std::string kind, Pairs pairs);
PairingKey pairing_key(KeyKind kind, Bytes secret, std::string context, std::uint64_t ttl, std::uint64_t expires,
                       bool one_time);
// Stores the key under the kid, replacing any key of that kid.
void store_key(LiveSession& s, std::string kid, PairingKey key);

// A message written straight from the session's values, without a tree of its own: the head's
// fields (its body left nil), then the body that `write_body` writes as one value.
template <class WriteBody>
Bytes write_message(const LiveMessage& head, std::size_t reserve, WriteBody write_body) {
  Bytes out;
  out.reserve(reserve);
  write_envelope(out, head);
  // One more entry in the envelope's map, a fixmap: an envelope has at most six.
  out[0] += 1;
  write_text(out, "b");
  write_body(out);
  return out;
}

// Body readers.
bool msg_flag(ValueRef body, std::string_view name);
Value u64_value(std::uint64_t n);

}  // namespace kl::live::detail
