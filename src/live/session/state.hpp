#pragma once
// The host side of one live session: its participants, connections, pairing keys and claims on
// document keys. Pure data; the operations over it are in session.hpp and the live server wraps
// them (driver.hpp). Every walk over clients goes by ascending id and over keys by kid bytes, so
// the same inputs always give the same actions.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "live/crypto/kdf.hpp"
#include "live/crypto/random.hpp"
#include "live/crypto/spake2.hpp"
#include "live/msg/envelope.hpp"
#include "live/net/sealing.hpp"

namespace kl::live {

using ConnId = std::uint64_t;
using ClientId = std::uint32_t;

enum class LiveRole : std::uint8_t { host = 0, editor = 1, viewer = 2, assistant = 3, replica = 4 };

std::string_view role_name(LiveRole role);
// Exactly and case-sensitively; anything else, text or not, is none.
std::optional<LiveRole> parse_role(std::optional<ValueRef> value);

// Copied whole into the session at its start.
struct LiveServerConfig {
  std::string app;
  std::string token;  // when set, its holder may skip pairing and join as host or replica
  std::uint64_t default_people_limit = 20;
  std::uint64_t log_cap = 10000;
  std::uint32_t schema = 1;
  bool open = false;          // persons are admitted without the host, refused when full
  bool skip_pairing = false;  // every connection is open from its start
};

// A message for many connections is built once; its sends share it.
using SharedMessage = std::shared_ptr<const LiveMessage>;
// A message written once, for every connection that is sent it in the clear.
using SharedBytes = std::shared_ptr<const Bytes>;

struct Send {
  SharedMessage message;  // none when the frame is given
  ConnId conn = 0;
  // A message the session keeps written (a commit), sent as it is.
  SharedBytes frame;
};
struct Close {
  std::string reason;
  ConnId conn = 0;
};
// The session keeps no copy of the keys it hands out.
struct InstallKeys {
  std::unique_ptr<FrameKeys> keys;
  ConnId conn = 0;
};
struct AdvanceKeys {
  ConnId conn = 0;
};
using SessionAction = std::variant<Send, Close, InstallKeys, AdvanceKeys>;
using Actions = std::vector<SessionAction>;

// 2^62 - 1: the expiry of a key that never expires.
inline constexpr std::uint64_t never_expires = (std::uint64_t(1) << 62) - 1;

enum class KeyKind : std::uint8_t { code, relay, rejoin, assistant };

// Pairings that may still start, as milliseconds of credit: each start spends one interval's
// worth, and time refills it up to the burst's worth. Kept per network address, per key and
// for the whole server's unknown tags.
struct PairingStarts {
  std::uint64_t credit = 0;
  std::uint64_t at = 0;
};

struct PairingKey {
  Bytes secret;
  std::string context;
  KeyKind kind = KeyKind::code;
  std::string display;  // a code's display text
  ClientId owner = 0;   // an assistant key's person
  std::uint64_t ttl = 0;
  std::uint64_t expires = 0;
  std::uint32_t tries = 0;
  bool one_time = false;
  // Tells a key from a later one stored under the same kid, so a pairing that began with a key
  // never finishes on its replacement.
  std::uint64_t serial = 0;
  // A one-time key belongs to the first pairing using it until that pairing ends.
  std::optional<ConnId> reserved_by;
  // Pairings this key may still start, whatever their addresses; none yet is a full allowance.
  std::optional<PairingStarts> starts;
};

// The first half of a pairing, kept on the connection until the confirmation.
struct Pairing {
  std::string kid;
  std::uint64_t key_serial = 0;
  Bytes secret;
  std::string context;
  SpakeMessage joiner{};
  SpakeMessage host{};
  Key32 shared_key{};
  std::uint64_t began = 0;
  // Made from a throwaway key for a start the server's pace on unknown tags held back: it
  // looks like any other pairing and ends as a wrong code, counting no try.
  bool decoy = false;
};

struct LiveConn {
  std::string via;     // "lan", "relay" or "local"
  std::string source;  // a LAN peer's address; empty when it has none of its own
  std::string kid;
  std::string aud;
  Bytes ticket;
  std::optional<Pairing> pake;
  bool joined = false;
  ClientId client = 0;
  std::uint64_t connected_at = 0;
  ClientId owner = 0;
  bool trusted = false;
  bool open = false;
  bool sealed = false;
};

enum class ClientState : std::uint8_t { waiting = 0, in = 1, away = 2 };

// One element of an edit's "touched" list.
struct EditOp {
  std::string key;
  std::optional<std::string> field;
  std::optional<std::uint64_t> base;
  std::string kind = "s";  // one Unicode character, as UTF-8
  bool guard = false;
};

// An admitted edit waiting for its decision. It keeps the edit's body whole, so its `ops` reach
// the commit without a copy of their own.
struct EditEntry {
  ClientId c = 0;
  std::uint64_t n = 0;
  std::string label;
  std::vector<EditOp> touched;
  Value body;
  std::uint64_t bytes = 0;  // what it holds, counted in its author's pending bytes
};

struct Refusal {
  std::uint64_t n = 0;
  Value body;
};

struct LiveClient {
  ClientId id = 0;
  std::optional<ConnId> conn;
  ClientState state = ClientState::waiting;
  LiveRole role = LiveRole::editor;
  std::string name;
  std::string device;
  std::string via;
  std::string kid;
  Value proof;
  std::string assertion;
  Value picture;
  std::string aud;
  Bytes ticket;
  std::string prefix;
  std::string token;
  std::string hash;
  ClientId of = 0;
  Value presence;
  bool presence_changed = false;
  std::uint64_t last_seen = 0;
  std::uint64_t gone_at = 0;
  // What the client holds in all, so one participant cannot claim without bound.
  std::uint64_t held_keys = 0;
  std::uint64_t held_bytes = 0;
  // Edit admission.
  std::deque<Envelope> edits;
  double bucket_tokens = 100.0;
  std::uint64_t bucket_time = 0;
  std::uint64_t last_n = 0;
  bool warned = false;
  std::deque<Refusal> refusals;
  // Edits in its own list, the queue or validation, and the memory they hold.
  std::uint64_t pending_edits = 0;
  std::uint64_t pending_bytes = 0;
  // Removed by the host, for flooding or with its person: no edit of it is decided any more.
  bool removed = false;
};

struct Hold {
  ClientId client = 0;
  std::uint64_t expires = 0;
};

// A committed edit is its "commit" message, written once and shared by every send and every
// catch-up; an export reads label, ops and touched back from it. The log keeps no tree of it,
// only its bytes.
struct LogEntry {
  std::uint64_t q = 0;
  ClientId c = 0;
  std::uint64_t n = 0;
  SharedBytes frame;
  std::uint64_t bytes = 0;
};

struct DocKey {
  std::uint64_t seq = 0;
  ClientId client = 0;
  bool deleted = false;
};

struct PropSeq {
  std::uint64_t seq = 0;
  ClientId client = 0;
};

enum class HandoverState : std::uint8_t { offered, moved };
struct Handover {
  HandoverState state = HandoverState::offered;
  ClientId to = 0;
};

struct LiveSession {
  std::string id;
  LiveServerConfig config;
  std::unordered_map<ConnId, LiveConn> conns;
  std::map<ClientId, LiveClient> clients;
  std::map<std::string, PairingKey, std::less<>> keys;
  ClientId next_client = 1;
  std::uint64_t people_limit = 0;
  std::vector<std::string> carried;
  std::uint64_t now = 0;
  bool ended = false;
  std::uint64_t next_key_serial = 1;

  // The edit log.
  std::uint64_t seq = 0;
  std::deque<LogEntry> log;
  std::deque<EditEntry> edit_queue;
  std::optional<EditEntry> validating;
  std::uint64_t validating_since = 0;
  std::optional<ClientId> validator;
  std::uint64_t log_bytes = 0;
  std::map<std::string, DocKey, std::less<>> doc_keys;
  std::map<std::string, PropSeq, std::less<>> props;
  std::map<std::string, std::uint64_t, std::less<>> value_seqs;
  std::uint64_t saved_q = 0;
  std::string saved_hash;

  std::map<std::string, Hold, std::less<>> holds;
  std::set<std::string, std::less<>> locks;

  std::deque<ClientId> snapshot_waiters;
  std::optional<ClientId> snapshot_for;
  std::optional<ClientId> snapshot_from;  // the provider asked

  std::optional<Handover> handover;

  // Per network address, kept past its connections' end until it has filled up again.
  std::map<std::string, PairingStarts, std::less<>> pairing_starts;
  // Starts of the whole server that named no key open to pairing, from whatever address.
  std::optional<PairingStarts> unknown_starts;

  // Read and written only by the tick.
  std::uint64_t last_presence_flush = 0;
  std::uint64_t last_ping = 0;

  // The only source of the session's randomness (ids, tokens, codes, exchanges).
  RandomSource* random = nullptr;
};

}  // namespace kl::live
