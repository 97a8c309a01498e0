// Catch-up by snapshot: one joiner at a time, served from the validating replica's or the host
// window's copy of the document, with the key revisions before and the later commits after.
#include <algorithm>

#include "live/session/step.hpp"

namespace kl::live::detail {

namespace {

std::optional<ClientId> snapshot_provider(const LiveSession& s) {
  if (s.validator) return s.validator;
  for (const auto& [id, c] : s.clients) {
    if (c.role == LiveRole::host && c.state == ClientState::in) return id;
  }
  return std::nullopt;
}

void send_revisions(Step& st, ClientId joiner, std::uint64_t q) {
  auto& s = st.s;
  ValueMap keys;
  auto flush = [&] {
    auto revs = new_message("revs");
    revs.q = q;
    revs.b = body_from_pairs({{"keys", Value(keys)}});
    send_to_client(s, st.out, joiner, share(std::move(revs)));
    keys.clear();
  };
  // The table is ordered by the keys' bytes, shorter first on a common prefix.
  for (const auto& [key, entry] : s.doc_keys) {
    if (entry.seq < 1 || entry.seq > q) continue;
    keys.push_back({Value(key), u64_value(entry.seq)});
    if (keys.size() == revs_per_message) flush();
  }
  if (!keys.empty()) flush();
}

void send_chunks(Step& st, ClientId joiner, std::uint64_t q, ByteView data, std::string_view enc) {
  std::size_t pieces = std::max<std::size_t>(1, (data.size() + snapshot_chunk - 1) / snapshot_chunk);
  for (std::size_t i = 0; i < pieces; ++i) {
    auto from = i * snapshot_chunk;
    auto piece =
        data.subspan(std::min(from, data.size()), std::min(snapshot_chunk, data.size() - std::min(from, data.size())));
    std::vector<std::pair<std::string, Value>> pairs{
        {"i", u64_value(i)}, {"of", u64_value(pieces)}, {"data", Value(Bytes(piece.begin(), piece.end()))}};
    if (i == 0) {
      pairs.emplace_back("enc", Value(enc));
      pairs.emplace_back("bytes", u64_value(data.size()));
    }
    auto snap = new_message("snap");
    snap.q = q;
    snap.b = body_from_pairs(pairs);
    send_to_client(st.s, st.out, joiner, share(std::move(snap)));
  }
}

void send_commits_after(Step& st, ClientId joiner, std::uint64_t q) {
  for (const auto& entry : st.s.log) {
    if (entry.q > q) send_to_client(st.s, st.out, joiner, entry.message);
  }
}

}  // namespace

void request_snapshot(Step& st) {
  auto& s = st.s;
  while (!s.snapshot_for && !s.snapshot_waiters.empty()) {
    auto joiner = s.snapshot_waiters.front();
    s.snapshot_waiters.pop_front();
    auto* client = find_client(s, joiner);
    if (!client || client->state != ClientState::in) continue;
    auto provider = snapshot_provider(s);
    if (provider && *provider != joiner) {
      s.snapshot_for = joiner;
      s.snapshot_from = provider;
      auto request = new_message("snapreq");
      request.b = body_from_pairs({{"for", u64_value(joiner)}});
      send_to_client(s, st.out, *provider, share(std::move(request)));
      return;
    }
    auto empty = new_message("snap");
    empty.b = body_from_pairs({{"i", u64_value(0)}, {"of", u64_value(0)}});
    send_to_client(s, st.out, joiner, share(std::move(empty)));
    // A log that lost its oldest entries cannot rebuild the document from nothing.
    if (s.log.empty() || s.log.front().q == 1) send_commits_after(st, joiner, 0);
  }
}

void forward_snapshot(Step& st, ClientId sender, ValueRef body) {
  auto& s = st.s;
  // Only the provider that was asked answers for the joiner being served.
  if (!s.snapshot_for || msg_get_u64(body, "for") != *s.snapshot_for || s.snapshot_from != sender) return;
  auto joiner = *s.snapshot_for;
  auto q = msg_get_u64(body, "q");
  if (!q || *q > s.seq) q = s.seq;
  auto data_value = msg_get(body, "data");
  auto data = data_value ? data_value->as_binary().value_or(ByteView{}) : ByteView{};
  auto enc = msg_get_str(body, "enc").value_or("");
  send_revisions(st, joiner, *q);
  send_chunks(st, joiner, *q, data, enc);
  send_commits_after(st, joiner, *q);
  s.snapshot_for.reset();
  s.snapshot_from.reset();
  request_snapshot(st);
}

void snapshot_provider_gone(Step& st, ClientId id) {
  auto& s = st.s;
  if (!s.snapshot_for || s.snapshot_from != id) return;
  s.snapshot_waiters.push_front(*s.snapshot_for);
  s.snapshot_for.reset();
  s.snapshot_from.reset();
}

}  // namespace kl::live::detail
