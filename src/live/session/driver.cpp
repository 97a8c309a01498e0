#include "live/session/driver.hpp"

namespace kl::live {

namespace {

// What sealing (or its reservation) gave, as a frame on the outlet; its failure closes the
// connection with the error's name instead (the peer stays in the table).
template <class T, class Make>
void put_or_close(PeerOutlet& outlet, FrameResult<T> result, Make make) {
  if (result) {
    outlet.put(make(std::move(result.value())));
  } else {
    outlet.put(OutClose{std::string(error_kind_name(result.error()))});
  }
}

OutFrame sealed_frame(SealedFrame frame) { return OutFrame{std::make_shared<const Bytes>(std::move(frame))}; }

const SharedBytes& no_bytes() {
  static const SharedBytes empty = std::make_shared<const Bytes>();
  return empty;
}

}  // namespace

Result<LiveDriver> LiveDriver::start(LiveServerConfig config, RandomSource& random) {
  auto session = new_live_session(std::move(config), random);
  if (!session) return fail(session.error());
  return LiveDriver(std::move(*session));
}

void LiveDriver::new_peer(ConnId conn, std::unique_ptr<PeerOutlet> outlet, std::string via, bool trusted,
                          std::uint64_t now, std::string source) {
  // An ended session takes nobody in: the connection would only be closed at its first frame.
  if (session_.ended) {
    outlet->put(OutClose{"ended"});
    return;
  }
  peers_.insert_or_assign(conn, ServerPeer{std::nullopt, std::move(outlet), trusted});
  add_conn(session_, conn, std::move(via), trusted, now, std::move(source));
}

Status LiveDriver::frame(ConnId conn, ByteView bytes, std::uint64_t now) {
  auto it = peers_.find(conn);
  if (it == peers_.end()) return ok_status();
  if (!it->second.keys) return handle_plaintext(conn, bytes, nullptr, now);
  // Opening needs a plaintext buffer of the frame's size all the same.
  RawBytes sealed(bytes.begin(), bytes.end());
  return frame_in_place(conn, sealed, now);
}

Status LiveDriver::frame_in_place(ConnId conn, RawBytes& frame, std::uint64_t now) {
  auto step = frame_to_open(conn, frame, now);
  auto* checked = std::get_if<CheckedFrame>(&step);
  if (!checked) return std::get<Status>(std::move(step));
  return frame_opened(conn, *checked, open_checked_in_place(*checked, frame), frame, now);
}

std::variant<CheckedFrame, Status> LiveDriver::frame_to_open(ConnId conn, RawBytes& frame, std::uint64_t now) {
  auto it = peers_.find(conn);
  if (it == peers_.end()) return ok_status();
  if (!it->second.keys) return handle_plaintext(conn, frame, &frame, now);
  auto checked = check_frame(*it->second.keys, frame);
  if (!checked) return close_bad(conn, std::string(error_kind_name(checked.error())), now);
  return checked.value();
}

Status LiveDriver::frame_opened(ConnId conn, const CheckedFrame& checked, std::optional<std::span<std::uint8_t>> body,
                                RawBytes& frame, std::uint64_t now) {
  auto it = peers_.find(conn);
  // Closed meanwhile (by the session's tick or another connection's message): nothing to do.
  if (it == peers_.end() || !it->second.keys) return ok_status();
  if (!body) return close_bad(conn, std::string(error_kind_name(LiveErrorKind::bad_frame)), now);
  // A frame checked while the one before it was still being opened assumed the half that one
  // leaves; keys the session changed meanwhile make it a frame out of order.
  auto& receiving = it->second.keys->receiving;
  if (receiving != checked.from) return close_bad(conn, std::string(error_kind_name(LiveErrorKind::order)), now);
  receiving = checked.next;
  return handle_plaintext(conn, *body, &frame, now);
}

Status LiveDriver::handle_plaintext(ConnId conn, ByteView plaintext, RawBytes* frame, std::uint64_t now) {
  auto envelope = frame ? decode_envelope(*frame, std::size_t(plaintext.data() - frame->data()), plaintext.size())
                        : decode_envelope(plaintext);
  if (!envelope) return close_bad(conn, envelope.error(), now);
  return carry_out(session_handle_message(session_, conn, std::move(*envelope), now));
}

Status LiveDriver::peer_gone(ConnId conn, std::uint64_t now) {
  if (peers_.erase(conn) == 0) return ok_status();
  return carry_out(on_conn_closed(session_, conn, now));
}

Status LiveDriver::close_for(ConnId conn, std::string reason, std::uint64_t now) {
  if (!peers_.contains(conn)) return ok_status();
  return close_bad(conn, std::move(reason), now);
}

Status LiveDriver::tick(std::uint64_t now) { return carry_out(session_tick(session_, now)); }

void LiveDriver::inject(LiveMessage message) { (void)carry_out(inject_to_host(session_, std::move(message))); }

Status LiveDriver::close_bad(ConnId conn, std::string reason, std::uint64_t now) {
  close_peer(conn, std::move(reason));
  return carry_out(on_conn_closed(session_, conn, now));
}

void LiveDriver::close_peer(ConnId conn, std::string reason) {
  auto node = peers_.extract(conn);
  if (!node.empty()) node.mapped().outlet->put(OutClose{std::move(reason)});
}

Status LiveDriver::carry_out(Result<Actions> actions) {
  if (!actions) return fail(actions.error());
  // A message shared by many sends is written once (a commit was written when it was logged);
  // only sealing differs per connection.
  const LiveMessage* written_for = nullptr;
  SharedBytes written;
  for (auto& action : *actions) {
    if (auto* send = std::get_if<Send>(&action)) {
      auto it = peers_.find(send->conn);
      if (it == peers_.end()) continue;
      if (send->frame) {
        written = send->frame;
        written_for = nullptr;
      } else if (written_for != send->message.get()) {
        written = std::make_shared<const Bytes>(encode_envelope(*send->message));
        written_for = send->message.get();
      }
      auto& peer = it->second;
      if (!peer.keys) {
        peer.outlet->put(OutFrame{written});
        continue;
      }
      if (peer.outlet->seals_as_written()) {
        put_or_close(*peer.outlet, reserve_seal(peer.keys->sending, written->size()), [&](const KeyHalf& half) {
          return OutFrame{written, SealAs{half, FrameKind::data}};
        });
      } else {
        put_or_close(*peer.outlet, seal_frame(peer.keys->sending, FrameKind::data, *written), sealed_frame);
      }
    } else if (auto* close = std::get_if<Close>(&action)) {
      close_peer(close->conn, std::move(close->reason));
    } else if (auto* install = std::get_if<InstallKeys>(&action)) {
      auto it = peers_.find(install->conn);
      // The window's own transport is never sealed, whatever the session asks.
      if (it != peers_.end() && !it->second.trusted) it->second.keys = *install->keys;
    } else if (auto* advance = std::get_if<AdvanceKeys>(&action)) {
      auto it = peers_.find(advance->conn);
      if (it == peers_.end() || !it->second.keys) continue;
      auto& outlet = *it->second.outlet;
      if (outlet.seals_as_written()) {
        put_or_close(outlet, reserve_advance(*it->second.keys), [](const KeyHalf& half) {
          return OutFrame{no_bytes(), SealAs{half, FrameKind::key_advance}};
        });
      } else {
        put_or_close(outlet, advance_keys(*it->second.keys), sealed_frame);
      }
    }
  }
  return ok_status();
}

}  // namespace kl::live
