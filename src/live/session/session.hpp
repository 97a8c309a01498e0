#pragma once
// The operations of a live session. Each entry takes the time as `now` and returns the ordered
// actions for the live server to carry out; none does I/O, keeps a clock or starts a thread.
// Randomness comes only from the session's RandomSource; when it fails the operation stops with
// "os randomness" and the server stops with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "live/session/state.hpp"

namespace kl::live {

// --- entries the live server calls ---

Result<LiveSession> new_live_session(LiveServerConfig config, RandomSource& random);

// The server's new connection: open at once when trusted or when pairing is skipped. An ended
// session keeps no new connections.
// `source` is the peer's network address, when the connection has one of its own (a LAN peer).
void add_conn(LiveSession& s, ConnId conn, std::string via, bool trusted, std::uint64_t now, std::string source = {});

Result<Actions> session_handle_message(LiveSession& s, ConnId conn, Envelope envelope, std::uint64_t now);
// The server's report that a connection ended (it reports every end, also of connections the
// session closed itself; those are unknown by then and give nothing).
Result<Actions> on_conn_closed(LiveSession& s, ConnId conn, std::uint64_t now);
// The timed work, every 8 ms.
Result<Actions> session_tick(LiveSession& s, std::uint64_t now);
// A status message from outside the session (the relay) for the host's windows.
Actions inject_to_host(LiveSession& s, LiveMessage message);

// True unless the connection is known and trusted: only the window's own transport goes
// without keys, and only it is spared the silence check.
bool conn_needs_keys(const LiveSession& s, std::optional<ConnId> conn);

// The server read nothing from its peers until now (it held them back for the host window):
// nobody was heard, so nobody counts as silent, and no pairing or hello as late, for that time.
void excuse_held_peers(LiveSession& s, std::uint64_t now);

// --- shared pieces ---

// 2n lower-case hex digits from n random bytes, high nibble first.
Result<std::string> random_hex_token(RandomSource& random, std::size_t n);
// The id in base 23 over "abcdefghjkmnpqrstuvwxyz", most significant digit first.
std::string client_prefix(ClientId id);

LiveConn* find_conn(LiveSession& s, ConnId conn);
std::optional<LiveConn> remove_conn(LiveSession& s, ConnId conn);
LiveClient* find_client(LiveSession& s, ClientId id);
PairingKey* find_key(LiveSession& s, std::string_view kid);
std::optional<PairingKey> take_key(LiveSession& s, std::string_view kid);
bool host_present(const LiveSession& s);
std::uint64_t count_people(const LiveSession& s);
std::vector<std::pair<ClientId, Bytes>> client_tickets(const LiveSession& s);
std::vector<std::string> invite_kids(const LiveSession& s);
std::string rejoin_kid(ClientId id);

SharedMessage share(LiveMessage message);
// A frame given instead of a message is sent as it is.
void send_to_conn(Actions& out, ConnId conn, SharedMessage message, SharedBytes frame = nullptr);
void send_to_client(LiveSession& s, Actions& out, ClientId id, SharedMessage message, SharedBytes frame = nullptr);
void send_to_host(LiveSession& s, Actions& out, SharedMessage message);
void broadcast_message(LiveSession& s, Actions& out, SharedMessage message, std::optional<ClientId> except = {},
                       SharedBytes frame = nullptr);

LiveMessage code_gone_message(std::string_view kid, std::string_view reason);
LiveMessage limit_message(std::uint64_t default_limit, std::uint64_t max);
LiveMessage holds_message(const std::vector<std::pair<std::string, ClientId>>& set,
                          const std::vector<std::string>& clear);

std::optional<ClientId> hold_of(const LiveSession& s, std::string_view key);
bool is_locked(const LiveSession& s, std::string_view key);

// --- the edit log ---

// One element of an edit's "touched" list; none when it has no text `k`.
std::optional<EditOp> read_op(ValueRef op);
// A committed edit's "commit" message, written once per commit straight from the edit's values,
// without a tree of its own. `touched` is in the log's form, one map {k, m, f} per operation, or
// the operations it is written from.
Bytes commit_message(std::uint64_t q, ClientId c, std::uint64_t n, std::string_view label, ValueRef ops,
                     ValueRef touched);
Bytes commit_message(std::uint64_t q, ClientId c, std::uint64_t n, std::string_view label, ValueRef ops,
                     const std::vector<EditOp>& touched);
// The client's remembered refusals with an edit number of at least `from_n`, oldest first.
std::vector<SharedMessage> refusals_since(const LiveClient& client, std::uint64_t from_n);

// --- the state record ---

// The session as one record; with a new host, that client is written as the host and the host
// as an editor. Reads the session and changes nothing.
Value encode_live_state(const LiveSession& s, std::optional<ClientId> new_host);
// A session started from a record, for this configuration; a fault is one short message.
Result<LiveSession> import_live_state(LiveServerConfig config, ValueRef state, RandomSource& random);

// --- limits ---

inline constexpr std::uint32_t wrong_tries_to_burn = 3;
inline constexpr std::uint64_t invite_ttl_default = 600000;
inline constexpr std::uint64_t invite_ttl_min = 10000;
inline constexpr std::uint64_t invite_ttl_max = 86400000;
inline constexpr std::uint64_t relay_ttl_default = 28800000;
inline constexpr std::uint64_t assistant_ttl = 60000;
inline constexpr std::size_t assistants_per_person = 4;
inline constexpr std::uint64_t people_limit_max = 1000000;
inline constexpr std::uint64_t hold_ttl = 30000;
inline constexpr std::size_t hold_keys_per_message = 10000;
inline constexpr std::size_t lock_keys_per_message = 100000;
inline constexpr std::uint64_t held_keys_per_client = 10000;
inline constexpr std::uint64_t held_bytes_per_client = 1 << 20;
inline constexpr std::size_t presence_body_max = 64 * 1024;
inline constexpr std::size_t name_chars = 80;
inline constexpr std::size_t assertion_max = 2048;
inline constexpr std::size_t picture_max = 16384;
inline constexpr std::uint64_t presence_every = 16;
inline constexpr std::uint64_t ping_every = 2000;
inline constexpr std::uint64_t silent_after = 6000;
inline constexpr std::uint64_t unjoined_after = 10000;
inline constexpr std::uint64_t forget_after = 600000;
inline constexpr std::size_t edits_warn_over = 200;
inline constexpr std::size_t edits_rearm_below = 100;
inline constexpr std::size_t edits_removed_over = 1000;
inline constexpr double bucket_size = 100.0;
inline constexpr std::size_t touched_max = 100000;
inline constexpr std::size_t label_chars = 200;
inline constexpr std::size_t reason_chars = 200;
inline constexpr std::size_t refusals_kept = 1000;
inline constexpr std::uint64_t pending_edits_max = 10000;
inline constexpr std::uint64_t pending_bytes_max = 64 << 20;
inline constexpr std::uint64_t log_bytes_max = 128 << 20;
inline constexpr std::uint64_t validator_silent_after = 10000;
inline constexpr std::size_t snapshot_chunk = 262144;
inline constexpr std::size_t revs_per_message = 10000;
// Pairings one network address may start: a few at once, then one every 2 s. A person typing
// a code never meets it; a stranger trying the 1,024 tags needs longer than a code lives.
inline constexpr std::uint64_t pairing_starts_burst = 3;
inline constexpr std::uint64_t pairing_start_every = 2000;
inline constexpr std::size_t pairing_sources_max = 1024;
// Starts naming no key open to pairing, across every address: past a few at once and then one
// every 2 s, such a start gets a decoy exchange that ends as a wrong code, so a stranger
// holding many addresses learns no faster than from one which tags are taken.
inline constexpr std::uint64_t unknown_starts_burst = 5;
inline constexpr std::uint64_t unknown_start_every = 2000;
// Pairings one key may start, whatever their addresses: two at once (a typo and its
// correction), then one every 5 s, about the time a person takes to type a code again; a
// pairing that succeeds gives its start back. Burning a key's three tries so takes longer
// than typing it.
inline constexpr std::uint64_t key_starts_burst = 2;
inline constexpr std::uint64_t key_start_every = 5000;

}  // namespace kl::live
