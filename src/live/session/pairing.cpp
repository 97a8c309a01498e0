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

// The credit of a pace at `now`: what was left, refilled by the time since, up to `full`.
std::uint64_t credit_at(const PairingStarts& p, std::uint64_t full, std::uint64_t now) {
  auto elapsed = now > p.at ? now - p.at : 0;
  return std::min(full, p.credit + std::min(elapsed, full));
}

// Spends one start of a pace; false, spending nothing, when it has none left.
bool spend_start(PairingStarts& p, std::uint64_t burst, std::uint64_t every, std::uint64_t now) {
  const auto credit = credit_at(p, burst * every, now);
  const bool spent = credit >= every;
  p = PairingStarts{spent ? credit - every : credit, now};
  return spent;
}

// The same for a pace nobody has used yet, which starts full.
bool spend_start(std::optional<PairingStarts>& p, std::uint64_t burst, std::uint64_t every, std::uint64_t now) {
  if (!p) p = PairingStarts{burst * every, now};
  return spend_start(*p, burst, every, now);
}

bool key_has_start(const PairingKey& key, std::uint64_t now) {
  return !key.starts || credit_at(*key.starts, key_starts_burst * key_start_every, now) >= key_start_every;
}

// A rejoin key's kid is predictable and its secret cannot be guessed: pacing or counting tries
// on it would only let anyone lock a participant out.
bool paced_key(const PairingKey& key) { return key.kind != KeyKind::rejoin; }

// Takes one pairing start of the address; false when it has none left. An unknown tag costs a
// stranger nothing else, so without this one address could try every tag in a moment.
bool take_pairing_start(LiveSession& s, const std::string& source, std::uint64_t now) {
  if (source.empty()) return true;
  auto& table = s.pairing_starts;
  constexpr std::uint64_t full = pairing_starts_burst * pairing_start_every;
  auto it = table.find(source);
  if (it == table.end()) {
    if (table.size() >= pairing_sources_max) {
      // Addresses that have filled up again are forgotten; past that, the longest idle goes.
      std::erase_if(table, [&](const auto& entry) { return credit_at(entry.second, full, now) >= full; });
      if (table.size() >= pairing_sources_max) {
        table.erase(std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
      }
    }
    it = table.emplace(source, PairingStarts{full, now}).first;
  }
  return spend_start(it->second, pairing_starts_burst, pairing_start_every, now);
}

// The host's half of an exchange with the joiner's message `m`, or none when the exchange
// does not accept it.
std::optional<Pairing> host_exchange(Step& st, const Bytes& secret, const std::string& context, const Bytes& m) {
  if (m.size() != spake_message_size || m[0] != 'A') return std::nullopt;
  auto spake = Spake2::start(SpakeSide::b, secret, joiner_identity(context), host_identity(context), *st.s.random);
  if (!spake) throw RandomnessLost{};
  auto shared = spake->finish(m);
  if (!shared) return std::nullopt;
  Pairing p;
  p.secret = secret;
  p.context = context;
  std::copy_n(m.begin(), spake_message_size, p.joiner.begin());
  p.host = spake->message();
  p.shared_key = *shared;
  p.began = st.now;
  return p;
}

void begin_pairing(Step& st, ConnId conn, LiveConn& c, Pairing p) {
  c.kid = p.kid;
  c.pake = std::move(p);
  auto answer = new_message("pake");
  answer.b = body_from_pairs({{"m", Value(Bytes(c.pake->host.begin(), c.pake->host.end()))}});
  send_to_conn(st.out, conn, share(std::move(answer)));
}

// A start naming no key open to it now. While the server's pace allows, the joiner hears
// "unknown code"; past it, the start is answered as a key's would be, from a throwaway key, so
// that a stranger trying tags from many addresses cannot tell the taken ones apart.
void unknown_start(Step& st, ConnId conn, LiveConn& c, const std::string& kid, const Bytes& m) {
  if (spend_start(st.s.unknown_starts, unknown_starts_burst, unknown_start_every, st.now))
    return refuse(st, conn, "unknown code");
  auto secret = draw(st, 5);
  auto p = host_exchange(st, secret, std::string(labels::lan_code_context) + kid, m);
  if (!p) return refuse(st, conn, "bad handshake");
  p->kid = kid;
  p->decoy = true;
  begin_pairing(st, conn, c, std::move(*p));
}

void first_pake(Step& st, ConnId conn, LiveConn& c, const Envelope& envelope) {
  // Past its address's allowance the kid is not even looked at, and no try is counted.
  if (!take_pairing_start(st.s, c.source, st.now)) return refuse(st, conn, "unknown code");
  auto kid = std::string(msg_get_str(envelope.b, "kid").value_or(""));
  auto m = binary_of(envelope.b, "m");
  auto* key = find_key(st.s, kid);
  bool reserved_elsewhere = key && key->reserved_by && *key->reserved_by != conn;
  // A key whose own starts are spent is as closed as a missing one: more tries from more
  // addresses would only burn it sooner.
  if (!key || st.now >= key->expires || reserved_elsewhere || (paced_key(*key) && !key_has_start(*key, st.now)))
    return unknown_start(st, conn, c, kid, m);
  auto p = host_exchange(st, key->secret, key->context, m);
  if (!p) return refuse(st, conn, "bad handshake");
  if (paced_key(*key)) spend_start(key->starts, key_starts_burst, key_start_every, st.now);
  p->kid = kid;
  p->key_serial = key->serial;
  if (key->one_time) key->reserved_by = conn;
  begin_pairing(st, conn, c, std::move(*p));
}

void second_pake(Step& st, ConnId conn, LiveConn& c, const Envelope& envelope) {
  auto p = std::move(*c.pake);
  c.pake.reset();
  end_pairing(st.s, conn, p);
  if (p.decoy) return refuse(st, conn, "wrong code");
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
  // The people a multi-use code admits may come all at once.
  if (key->starts)
    key->starts->credit = std::min(key_starts_burst * key_start_every, key->starts->credit + key_start_every);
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

void abandon_pairing(Step& st, ConnId conn, const Pairing& pairing) {
  end_pairing(st.s, conn, pairing);
  // A decoy, or a pairing whose key has since been replaced, owes no key a try.
  auto* key = find_key(st.s, pairing.kid);
  if (!pairing.decoy && key && key->serial == pairing.key_serial) count_wrong_try(st, pairing.kid);
}

void count_wrong_try(Step& st, std::string_view kid) {
  auto* key = find_key(st.s, kid);
  if (!key || !paced_key(*key)) return;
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
