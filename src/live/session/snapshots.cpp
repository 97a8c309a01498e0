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

// Revisions and chunks are written straight from the key table and the provider's bytes: a
// snapshot is copied once, into its chunks' frames.
void send_revisions(Step& st, ClientId joiner, std::uint64_t q) {
  auto& s = st.s;
  std::vector<std::pair<std::string_view, std::uint64_t>> keys;
  auto head = new_message("revs");
  head.q = q;
  auto flush = [&] {
    auto frame = write_message(head, 0, [&](Bytes& out) {
      write_map_head(out, 1);
      write_text(out, "keys");
      write_map_head(out, keys.size());
      for (const auto& [key, seq] : keys) {
        write_text(out, key);
        write_unsigned(out, seq);
      }
    });
    send_to_client(s, st.out, joiner, nullptr, std::make_shared<const Bytes>(std::move(frame)));
    keys.clear();
  };
  // The table is ordered by the keys' bytes, shorter first on a common prefix.
  for (const auto& [key, entry] : s.doc_keys) {
    if (entry.seq < 1 || entry.seq > q) continue;
    keys.emplace_back(key, entry.seq);
    if (keys.size() == revs_per_message) flush();
  }
  if (!keys.empty()) flush();
}

void send_chunks(Step& st, ClientId joiner, std::uint64_t q, ByteView data, std::string_view enc) {
  std::size_t pieces = std::max<std::size_t>(1, (data.size() + snapshot_chunk - 1) / snapshot_chunk);
  auto head = new_message("snap");
  head.q = q;
  for (std::size_t i = 0; i < pieces; ++i) {
    auto from = i * snapshot_chunk;
    auto piece =
        data.subspan(std::min(from, data.size()), std::min(snapshot_chunk, data.size() - std::min(from, data.size())));
    auto frame = write_message(head, piece.size() + 64 + enc.size(), [&](Bytes& out) {
      write_map_head(out, i == 0 ? 5 : 3);
      write_text(out, "i");
      write_unsigned(out, i);
      write_text(out, "of");
      write_unsigned(out, pieces);
      write_text(out, "data");
      write_binary(out, piece);
      if (i == 0) {
        write_text(out, "enc");
        write_text(out, enc);
        write_text(out, "bytes");
        write_unsigned(out, data.size());
      }
    });
    send_to_client(st.s, st.out, joiner, nullptr, std::make_shared<const Bytes>(std::move(frame)));
  }
}

void send_commits_after(Step& st, ClientId joiner, std::uint64_t q) {
  for (const auto& entry : st.s.log) {
    if (entry.q > q) send_to_client(st.s, st.out, joiner, nullptr, entry.frame);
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
