/*
 * Takes each incoming message and each closed connection through one step of the session. A
 * connection first has to be opened, by a hello carrying the configured token or by the pake
 * exchange, then joined through session_hello; from then on handle_joined checks the client's role
 * and passes the message to its handler. Queued edits run at the end of the same step.
 */
#include "live/session/step.hpp"

namespace kl::live {

using namespace detail;

namespace {

// Bit positions must equal the numeric values of LiveRole, because handle_joined shifts 1 by the
// role. Host and replica together are 1 | 16 = 17, and 0x1F sets all five bits.
enum : std::uint8_t {
  by_host = 1 << 0,
  by_editor = 1 << 1,
  by_viewer = 1 << 2,
  by_assistant = 1 << 3,
  by_replica = 1 << 4,
  by_every = 0x1F,
};

std::uint8_t senders_of(Kind kind) {
  switch (kind) {
    case Kind::ping:
    case Kind::pong:
    case Kind::presence:
    case Kind::bye:
    case Kind::edit:
    case Kind::hold:
    case Kind::release:
    case Kind::moved:
    case Kind::assistant:
      return by_every;
    case Kind::snap:
      return by_host | by_replica;
    case Kind::valid:
      return by_replica;
    case Kind::save:
    case Kind::lock:
    case Kind::unlock:
    case Kind::handover:
    case Kind::end:
    case Kind::invite:
    case Kind::uninvite:
    case Kind::key:
    case Kind::approve:
    case Kind::deny:
    case Kind::remove:
    case Kind::role:
    case Kind::limit:
      return by_host;
    case Kind::unknown:
      break;
  }
  // An unknown kind has no permitted sender, so it is dropped.
  return 0;
}

bool token_matches(const LiveSession& s, const Envelope& envelope) {
  auto token = msg_get_str(envelope.b, "token");
  // Constant time keeps the duration from telling how much of a guess was right.
  return token && equal_in_constant_time(as_bytes(*token), as_bytes(s.config.token));
}

void handle_joined(Step& st, ConnId conn, ClientId id, Envelope& envelope) {
  auto& client = *find_client(st.s, id);
  // Any message counts as a sign of life, even one refused below.
  client.last_seen = st.now;
  auto kind = kind_of(envelope.t);
  if (client.state == ClientState::waiting) {
    // A client awaiting approval can do nothing but leave. Its record is erased here directly, as
    // it has no holds or announced presence to clean up.
    if (kind != Kind::bye) return;
    remove_conn(st.s, conn);
    st.s.clients.erase(id);
    st.out.push_back(Close{"bye", conn});
    tell_host_gone(st, id);
    return;
  }
  // Handlers rely on this check for the sender's role; a message from the wrong role is dropped
  // without an answer.
  if ((senders_of(kind) & (1u << std::uint8_t(client.role))) == 0) return;
  ValueRef body = envelope.b;
  switch (kind) {
    case Kind::ping: {
      auto pong = new_message("pong");
      // Echoes the ping's number so the sender can match the two.
      pong.n = envelope.n;
      send_to_conn(st.out, conn, share(std::move(pong)));
      break;
    }
    case Kind::presence:
      handle_presence(st, id, body);
      break;
    case Kind::bye:
      handle_bye(st, id);
      break;
    case Kind::hold:
      handle_hold(st, id, body);
      break;
    case Kind::release:
      handle_release(st, id, body);
      break;
    case Kind::lock:
    case Kind::unlock:
      handle_lock(st, body, kind == Kind::lock);
      break;
    case Kind::assistant:
      assistant_key(st, id, conn);
      break;
    case Kind::end:
      end_session(st, "host-ended");
      break;
    case Kind::invite:
      handle_invite(st, body);
      break;
    case Kind::uninvite:
      handle_uninvite(st, body);
      break;
    case Kind::key:
      handle_key(st, body);
      break;
    case Kind::approve:
    case Kind::deny:
    case Kind::remove:
    case Kind::role:
      host_client_action(st, kind, body);
      break;
    case Kind::limit:
      handle_limit(st, body);
      break;
    case Kind::edit:
      handle_edit(st, id, conn, envelope);
      break;
    case Kind::snap:
      forward_snapshot(st, id, body);
      break;
    case Kind::valid:
      validation_result(st, id, body);
      break;
    case Kind::save:
      handle_save(st, body);
      break;
    case Kind::handover:
      handover_state(st, id, body);
      break;
    case Kind::moved:
      session_moved(st, id, body);
      break;
    case Kind::pong:
    case Kind::unknown:
      break;
  }
}

}  // namespace

Result<Actions> session_handle_message(LiveSession& s, ConnId conn, Envelope envelope, std::uint64_t now) {
  return run_step(s, now, [&](Step& st) {
    s.now = now;
    if (s.ended) {
      st.out.push_back(Close{"ended", conn});
      return;
    }
    auto* c = find_conn(s, conn);
    if (!c) return;
    if (!c->open) {
      // Without a configured token this way in is closed, and pake is the only one left.
      if (!s.config.token.empty() && envelope.t.size() == 5 && envelope.t == "hello" && !c->joined &&
          token_matches(s, envelope)) {
        c->open = true;
        session_hello(st, conn, envelope);
      } else if (envelope.t == "pake") {
        pake_step(st, conn, envelope);
        // Pairing messages carry no edits, so the edit queue is not run.
        return;
      } else {
        remove_conn(s, conn);
        st.out.push_back(Close{"handshake expected", conn});
        return;
      }
    } else if (!c->joined) {
      session_hello(st, conn, envelope);
    } else {
      handle_joined(st, conn, c->client, envelope);
    }
    run_edit_queue(st);
  });
}

// Does nothing for a connection the session has already removed, so the driver can report a
// closing that the session itself began.
Result<Actions> on_conn_closed(LiveSession& s, ConnId conn, std::uint64_t now) {
  return run_step(s, now, [&](Step& st) {
    auto entry = remove_conn(s, conn);
    if (!entry) return;
    if (entry->pake) {
      abandon_pairing(st, conn, *entry->pake);
    }
    if (entry->joined) {
      auto* client = find_client(s, entry->client);
      // The client may have moved to a newer connection; the old one closing must not drop it
      // then.
      if (client && client->conn == conn) {
        // The connection is already gone; drop_client must not close it again.
        client->conn.reset();
        drop_client(st, entry->client, false);
      }
    }
  });
}

}  // namespace kl::live
