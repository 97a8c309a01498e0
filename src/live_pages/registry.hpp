#pragma once
// Every window's hosted live session and every page transport, keyed by the window's label:
// a page reaches only its own window's session and transports.
//
// Locks: `sessions` before `transports`, never held across a network wait or a server start.
// A server start runs without a lock; the entry is marked while it runs (a second start is
// busy), and a start that ends after its window's entry went (stopped, or the window destroyed)
// stops its own server, so no server outlives its entry. The live mDNS responder has a lock
// of its own, held only while its slot is read or filled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "live/net/async.hpp"
#include "live/net/server.hpp"
#include "live/net/ws.hpp"
#include "live_pages/records.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/mdns/responder.hpp"

namespace kl {

using live::net::LiveServerHandle;

// The page's end of a transport's event queue. A receive holds `lock` for its whole long
// poll; `held` keeps events taken from the queue that no answer had room for yet.
struct TransportInbox {
  live::net::AsyncLock lock;
  live::net::QueueReceiver<TransportEvent> events;
  std::deque<TransportEvent> held;
};

struct LocalLink {
  live::net::QueueSender<live::net::LiveServerCommand> server;
  std::uint64_t connection = 0;
  // The server's hold on its senders: the window's own sends wait on it too.
  live::net::Watched<bool> held{false};
};
struct JoinLink {
  live::net::QueueSender<Bytes> outgoing;
};

struct LiveTransportEntry {
  std::string owner;
  std::shared_ptr<TransportInbox> inbox;
  std::variant<LocalLink, JoinLink> link;
  // Sends wait for room in their queue; one at a time keeps batches in call order.
  std::shared_ptr<live::net::AsyncLock> sending = std::make_shared<live::net::AsyncLock>();
};

// One mDNS announcement of a session: its full name and the responder's registration of it.
// The responder withdraws by registration, so that another window's announcement of the same
// name stays.
struct LiveAd {
  std::string full_name;
  std::uint64_t registration = 0;
};

struct LiveSessionEntry {
  std::optional<std::uint64_t> local_transport;
  std::optional<LiveServerHandle> server;
  std::string app;
  std::vector<LiveAd> ads;                        // its mDNS announcements, one per full name
  std::optional<live::net::Watched<bool>> relay;  // the relay client's stop signal
  std::uint64_t starting = 0;                     // the mark of a server start under way
  std::uint64_t serving = 0;                      // the mark of the start that stored `server`
};

struct SessionInfo {
  bool running = false;
  std::uint16_t port = 0;
  std::vector<std::string> addrs;
  std::string app;
  nlohmann::ordered_json json() const;
};

struct LiveRegistryOptions {
  // Between a session entry's removal and its server's stop (and its relay's).
  std::chrono::milliseconds stop_delay{3000};
  live::net::LiveNetLimits limits;
  // This computer's LAN addresses, for the session's information.
  std::function<std::vector<std::string>()> lan_addresses;
  // Gives the live facility its mDNS responder on first use; the program's one responder by default.
  std::function<Result<std::shared_ptr<mdns::Mdns>>()> make_responder;
};

class LiveRegistry {
 public:
  LiveRegistry(Runtime& runtime, std::string root, bool suite, LiveRegistryOptions options = {});
  ~LiveRegistry();
  LiveRegistry(const LiveRegistry&) = delete;
  LiveRegistry& operator=(const LiveRegistry&) = delete;

  const std::string& root() const { return root_; }
  bool suite() const { return suite_; }
  Runtime& runtime() { return runtime_; }
  const LiveRegistryOptions& options() const { return options_; }

  // A new transport id; ids are never given twice in a run, also when the open then fails.
  std::uint64_t take_transport_id() { return next_transport_.fetch_add(1); }

  // Registers a transport; false (nothing registered) when its window is gone.
  bool add_transport(std::uint64_t id, LiveTransportEntry entry);
  // A copy of the transport's entry when `owner` owns it.
  std::optional<LiveTransportEntry> transport_of(std::uint64_t id, const std::string& owner);

  // kl_live_close: closes the transport when the caller owns it.
  void close_owned(std::uint64_t id, const std::string& owner);
  void close_live_transport(std::uint64_t id);
  void stop_window_session(const std::string& label);
  // Every transport of the window, then its session; the window's label is not served again.
  void on_window_destroyed(const std::string& label);

  // The session's relay client: `start` starts a new one on the window's running server and
  // answers its stop signal, which takes the slot; a client already there is told to stop (it
  // ends on its own while the new one starts). Fails when the window has no running session.
  Status replace_relay(const std::string& label,
                       const std::function<live::net::Watched<bool>(const LiveServerHandle&)>& start);
  // Tells the session's relay client, if there is one, to stop, and empties the slot.
  void stop_relay(const std::string& label);

  SessionInfo session_info_of(const std::string& label);
  // A copy of the running server's handle of the window's session.
  std::optional<LiveServerHandle> server_of(const std::string& label);

  // The live mDNS responder, made on first use; a failure ("mdns: " and the responder's text)
  // leaves the slot empty, so the next call tries again. Kept until the registry goes.
  Result<std::shared_ptr<mdns::Mdns>> live_mdns_responder();
  // The responder when it has been made; never makes one.
  std::shared_ptr<mdns::Mdns> existing_live_mdns_responder();

  // What an announcement of the window's running session needs, read under `sessions`.
  struct AdTarget {
    std::uint16_t port = 0;
    std::string app;
    std::uint64_t serving = 0;  // which server it is, for `record_ad`
  };
  std::optional<AdTarget> ad_target(const std::string& label);
  // Records a registration made for the session `serving` of the window. The session's
  // earlier registration of the same name is withdrawn (the list keeps one per name); a
  // registration whose session ended meanwhile, or was replaced by another, is withdrawn
  // rather than left announced for nobody. False when it was not recorded.
  bool record_ad(const std::string& label, std::uint64_t serving, const std::string& full_name,
                 std::uint64_t registration);
  // Forgets the window's announcements of `full_name` and withdraws them; false when there
  // were none.
  bool remove_ad(const std::string& label, const std::string& full_name);

  // Starting a server for a window: `claim` marks the entry (busy while a start, a server or a
  // live local transport is there, as `Busy` says) or answers the running server; `settle`
  // stores the started server when the same mark still holds the entry (with the window's local
  // transport, when there is one to add) and otherwise stops that server.
  struct Claim {
    std::uint64_t mark = 0;                  // 0: no start needed, `server` is the running one
    std::optional<LiveServerHandle> server;  // the running server when mark is 0
  };
  enum class Busy { server_or_start, local_or_start };
  Result<Claim> claim(const std::string& label, Busy busy);
  // A start that failed: the entry stays, without a server, or goes when `drop_empty` and it
  // holds nothing else.
  void release_claim(const std::string& label, std::uint64_t mark, bool drop_empty);
  struct LocalOpen {
    std::uint64_t id = 0;
    LiveTransportEntry entry;
  };
  Status settle(const std::string& label, std::uint64_t mark, const std::string& app, const LiveServerHandle& server,
                std::optional<LocalOpen> local);
  // The local transport into the window's running session `session_id`.
  Status attach_local(const std::string& label, const std::string& session_id, LocalOpen local);

 private:
  bool gone_locked(const std::string& label) const;
  void stop_later(std::optional<LiveServerHandle> server, std::optional<live::net::Watched<bool>> relay);
  // Withdraws registrations from the responder, when there is one; the answers are not awaited.
  void withdraw(const std::vector<std::uint64_t>& registrations);

  Runtime& runtime_;
  const std::string root_;
  const bool suite_;
  LiveRegistryOptions options_;
  std::atomic<std::uint64_t> next_transport_{1};
  std::atomic<std::uint64_t> next_mark_{1};

  std::mutex sessions_lock_;
  std::map<std::string, LiveSessionEntry> sessions_;
  std::mutex transports_lock_;
  std::map<std::uint64_t, LiveTransportEntry> transports_;
  // A leaf lock of its own.
  mdns::ResponderSlot responder_{options_.make_responder};
  // Destroyed windows' labels, never given again in a run: a command of such a window that was
  // still under way registers nothing. The most recent ones are enough.
  static constexpr std::size_t gone_kept = 1024;
  mutable std::mutex gone_lock_;
  std::set<std::string> gone_;
  std::deque<std::string> gone_order_;
};

}  // namespace kl
