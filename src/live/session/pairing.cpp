#include <algorithm>

#include "live/crypto/labels.hpp"
#include "live/crypto/pairing.hpp"
#include "live/session/invite_code.hpp"
#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

Bytes binary_of(ValueRef body, std::string_view name) {
  auto v = msg_get(body, name);
  if (!v) return {};
  auto bin = v->as_binary();
  if (!bin) return {};
  return Bytes(bin->begin(), bin->end());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void refuse(Step& st, ConnId conn, const char* reason) {
  remove_conn(st.s, conn);
  st.out.push_back(Close{reason, conn});
}

LiveMessage code_message(const PairingKey& key, std::string_view kid, std::uint64_t expires_in, Pairs more) {
  Pairs pairs{{"code", Value(key.display)},
              {"tag", Value(kid)},
              {"expires", u64_value(expires_in)},
              {"one_time", Value(key.one_time)}};
  for (auto& p : more) pairs.push_back(std::move(p));
  auto m = new_message("code");
  m.b = body_from_pairs(pairs);
  return m;
}

// Every 2-character tag is some key's kid: drawing could go on for ever.
bool all_tags_taken(const LiveSession& s) {
  std::string tag(2, ' ');
  for (char a : code_alphabet) {
    for (char b : code_alphabet) {
      tag[0] = a;
      tag[1] = b;
      if (s.keys.find(tag) == s.keys.end()) return false;
    }
  }
  return true;
}

// Takes one pairing start of the address; false when it has none left. An unknown tag costs a
// stranger nothing else, so without this one address could try every tag in a moment.
bool take_pairing_start(LiveSession& s, const std::string& source, std::uint64_t now) {
  if (source.empty()) return true;
  auto& table = s.pairing_starts;
  constexpr std::uint64_t full = pairing_starts_burst * pairing_start_every;
  auto credit_now = [&](const PairingStarts& p) {
    auto elapsed = now > p.at ? now - p.at : 0;
    return std::min(full, p.credit + std::min(elapsed, full));
  };
  auto it = table.find(source);
  if (it == table.end()) {
    if (table.size() >= pairing_sources_max) {
      // Addresses that have filled up again are forgotten; past that, the longest idle goes.
      std::erase_if(table, [&](const auto& entry) { return credit_now(entry.second) >= full; });
      if (table.size() >= pairing_sources_max) {
        table.erase(std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
      }
    }
    it = table.emplace(source, PairingStarts{full, now}).first;
  }
  it->second.credit = credit_now(it->second);
  it->second.at = now;
  if (it->second.credit < pairing_start_every) return false;
  it->second.credit -= pairing_start_every;
  return true;
}

void first_pake(Step& st, ConnId conn, LiveConn& c, const Envelope& envelope) {
  // Past its address's allowance the kid is not even looked at, and no try is counted.
  if (!take_pairing_start(st.s, c.source, st.now)) return refuse(st, conn, "unknown code");
  auto kid = std::string(msg_get_str(envelope.b, "kid").value_or(""));
  auto m = binary_of(envelope.b, "m");
  auto* key = find_key(st.s, kid);
  bool reserved_elsewhere = key && key->reserved_by && *key->reserved_by != conn;
  if (!key || st.now >= key->expires || reserved_elsewhere) return refuse(st, conn, "unknown code");
  if (m.size() != spake_message_size || m[0] != 'A') return refuse(st, conn, "bad handshake");
  auto joiner_id = joiner_identity(key->context);
  auto host_id = host_identity(key->context);
  auto spake = Spake2::start(SpakeSide::b, key->secret, joiner_id, host_id, *st.s.random);
  if (!spake) throw RandomnessLost{};
  auto shared = spake->finish(m);
  if (!shared) return refuse(st, conn, "bad handshake");
  Pairing p;
  p.kid = kid;
  p.key_serial = key->serial;
  p.secret = key->secret;
  p.context = key->context;
  std::copy_n(m.begin(), spake_message_size, p.joiner.begin());
  p.host = spake->message();
  p.shared_key = *shared;
  p.began = st.now;
  if (key->one_time) key->reserved_by = conn;
  c.kid = kid;
  c.pake = std::move(p);
  auto answer = new_message("pake");
  answer.b = body_from_pairs({{"m", Value(Bytes(c.pake->host.begin(), c.pake->host.end()))}});
  send_to_conn(st.out, conn, share(std::move(answer)));
}

void second_pake(Step& st, ConnId conn, LiveConn& c, const Envelope& envelope) {
  auto p = std::move(*c.pake);
  c.pake.reset();
  end_pairing(st.s, conn, p);
  // A key withdrawn, burned, replaced or expired since the first half no longer admits anyone;
  // the joiner did nothing wrong, so no try is counted.
  auto* key = find_key(st.s, p.kid);
  if (!key || key->serial != p.key_serial || st.now >= key->expires) return refuse(st, conn, "unknown code");
  auto m = binary_of(envelope.b, "m");
  auto expected = spake_confirm(p.shared_key, PairingSide::joiner, p.joiner, p.host);
  if (!equal_in_constant_time(m, expected)) {
    refuse(st, conn, "wrong code");
    return count_wrong_try(st, p.kid);
  }
  auto host_value = spake_confirm(p.shared_key, PairingSide::host, p.joiner, p.host);
  auto values = derive_pairing_values(p.shared_key);
  c.open = true;
  c.sealed = true;
  c.aud = values.aud;
  c.ticket = Bytes(values.ticket.begin(), values.ticket.end());
  auto answer = new_message("pake");
  answer.b = body_from_pairs({{"m", Value(Bytes(host_value.begin(), host_value.end()))}});
  send_to_conn(st.out, conn, share(std::move(answer)));
  st.out.push_back(InstallKeys{std::make_unique<FrameKeys>(values.keys), conn});
  key->tries = 0;
  if (key->kind == KeyKind::assistant) {
    c.owner = key->owner;
    if (key->one_time) take_key(st.s, p.kid);
  } else if (key->one_time) {
    take_key(st.s, p.kid);
    send_to_host(st.s, st.out, share(code_gone_message(p.kid, "used")));
  }
}

}  // namespace

void pake_step(Step& st, ConnId conn, const Envelope& envelope) {
  auto& c = *find_conn(st.s, conn);
  if (c.pake) {
    second_pake(st, conn, c, envelope);
  } else {
    first_pake(st, conn, c, envelope);
  }
}

void end_pairing(LiveSession& s, ConnId conn, const Pairing& pairing) {
  auto* key = find_key(s, pairing.kid);
  if (key && key->serial == pairing.key_serial && key->reserved_by == conn) key->reserved_by.reset();
}

void count_wrong_try(Step& st, std::string_view kid) {
  auto* key = find_key(st.s, kid);
  // A rejoin key's kid is predictable and its secret cannot be guessed: counting tries on it
  // would only let anyone lock a participant out.
  if (!key || key->kind == KeyKind::rejoin) return;
  if (++key->tries < wrong_tries_to_burn) return;
  // With every tag taken only the burned one comes free: drawing for it could take thousands of
  // draws, so the code is not replaced.
  bool replace = key->kind == KeyKind::code && !all_tags_taken(st.s);
  auto old = *take_key(st.s, kid);
  if (old.kind == KeyKind::assistant) return;
  send_to_host(st.s, st.out, share(code_gone_message(kid, "wrong-tries")));
  if (replace) new_invite_code(st, old.one_time, old.ttl, std::string(kid));
}

void new_invite_code(Step& st, bool one_time, std::uint64_t ttl, std::optional<std::string> replaces) {
  if (all_tags_taken(st.s)) return;
  std::string display;
  InviteCode code;
  do {
    auto bytes = draw(st, 7);
    display.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 2) display += '-';
      display += code_alphabet[bytes[i] & 31];
    }
    code = *parse_code(display);
  } while (find_key(st.s, code.tag));
  auto key = pairing_key(KeyKind::code, text_bytes(code.secret), std::string(labels::lan_code_context) + code.tag, ttl,
                         st.now + ttl, one_time);
  key.display = display;
  Pairs more;
  if (replaces) more = {{"reason", Value("wrong-tries")}, {"replaces", Value(*replaces)}};
  auto m = code_message(key, code.tag, ttl, std::move(more));
  store_key(st.s, code.tag, std::move(key));
  send_to_host(st.s, st.out, share(std::move(m)));
}

void ensure_rejoin_key(Step& st, ClientId id) {
  auto* client = find_client(st.s, id);
  if (!client || !client->conn || client->ticket.empty()) return;
  auto* c = find_conn(st.s, *client->conn);
  auto kid = rejoin_kid(id);
  if (!c || !c->sealed || find_key(st.s, kid)) return;
  auto key = pairing_key(KeyKind::rejoin, client->ticket, std::string(labels::rejoin_context) + st.s.id, never_expires,
                         never_expires, false);
  store_key(st.s, std::move(kid), std::move(key));
}

void carried_codes(Step& st) {
  auto carried = std::move(st.s.carried);
  st.s.carried.clear();
  for (const auto& kid : carried) {
    auto* key = find_key(st.s, kid);
    if (!key || key->kind != KeyKind::code) continue;
    auto expires_in = key->expires > st.now ? key->expires - st.now : 0;
    auto m = code_message(*key, kid, expires_in, {{"carried", Value(true)}});
    send_to_host(st.s, st.out, share(std::move(m)));
  }
}

void rekey(Step& st) {
  std::vector<ConnId> sealed;
  for (const auto& [id, c] : st.s.conns) {
    if (c.sealed) sealed.push_back(id);
  }
  std::sort(sealed.begin(), sealed.end());
  auto m = share(new_message("rekey"));
  for (auto conn : sealed) {
    st.out.push_back(AdvanceKeys{conn});
    send_to_conn(st.out, conn, m);
  }
}

void handle_invite(Step& st, ValueRef body) {
  auto ttl = msg_get_u64(body, "ttl").value_or(invite_ttl_default);
  ttl = std::clamp(ttl, invite_ttl_min, invite_ttl_max);
  new_invite_code(st, msg_flag(body, "one_time"), ttl, std::nullopt);
}

void handle_uninvite(Step& st, ValueRef body) {
  auto one = msg_get_str(body, "kid");
  auto kids = one ? std::vector<std::string>{std::string(*one)} : invite_kids(st.s);
  for (const auto& kid : kids) {
    if (take_key(st.s, kid)) send_to_host(st.s, st.out, share(code_gone_message(kid, "stopped")));
  }
}

void handle_key(Step& st, ValueRef body) {
  auto kid = msg_get_str(body, "kid").value_or("");
  auto secret_value = msg_get(body, "secret");
  auto secret = secret_value ? secret_value->as_binary() : std::nullopt;
  auto context = msg_get_str(body, "context").value_or("");
  if (kid.empty() || kid.size() > 64 || !secret || secret->size() < 16 || context.size() < 6 ||
      !context.starts_with(labels::relay_context)) {
    return;
  }
  auto ttl = msg_get_u64(body, "ttl").value_or(relay_ttl_default);
  // A page may ask for any lifetime; past 2^62 - 1 it is simply "never".
  auto expires = ttl >= never_expires - std::min(st.now, never_expires) ? never_expires : st.now + ttl;
  auto key = pairing_key(KeyKind::relay, Bytes(secret->begin(), secret->end()), std::string(context), ttl, expires,
                         msg_flag(body, "one_time"));
  store_key(st.s, std::string(kid), std::move(key));
}

}  // namespace kl::live::detail
