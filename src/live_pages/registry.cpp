/*
 * Keeps, per window label, one hosted live session and a set of page transports, and decides who
 * may start, reach or stop them. A server start goes through `claim`, runs unlocked, and ends in
 * `settle` or `release_claim`; the mark handed out by `claim` tells a late finisher whether the
 * entry is still its own. Closing works the other way round: an entry is moved out of its map
 * under the lock, and only then are peers, announcements, relay and server dealt with. Destroyed
 * labels are remembered, so that work still in flight for such a window is refused.
 */
#include "live_pages/registry.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "platform/mdns/responder.hpp"
#include "platform/net/lan_addresses.hpp"

namespace kl {

namespace asio = boost::asio;
namespace lnet = live::net;

namespace {

constexpr const char* busy_text = "busy: this window already has a session";
constexpr const char* stopped_text = "error: the session has stopped";

}  // namespace

nlohmann::ordered_json SessionInfo::json() const {
  nlohmann::ordered_json out;
  out["running"] = running;
  out["port"] = port;
  out["addrs"] = addrs;
  out["app"] = app;
  return out;
}

// `responder_` is initialised in the class from `options_.make_responder`, which works only while
// `options_` is declared before it.
LiveRegistry::LiveRegistry(Runtime& runtime, std::string root, bool suite, LiveRegistryOptions options)
    : runtime_(runtime), root_(std::move(root)), suite_(suite), options_(std::move(options)) {
  // Filled in here so that `session_info_of` can call it unchecked; an empty std::function would
  // throw.
  if (!options_.lan_addresses) options_.lan_addresses = [] { return net::local_lan_addresses(); };
}

LiveRegistry::~LiveRegistry() {
  // The shell is going: every server stops now, without the delay meant for its peers.
  std::lock_guard guard(sessions_lock_);
  for (auto& [label, entry] : sessions_) {
    if (entry.relay) entry.relay->set(true);
    if (entry.server) lnet::stop_live_server(*entry.server);
  }
}

// Takes `gone_lock_` itself, despite the name: callers may hold the sessions or transports lock,
// but not this one, as std::mutex is not recursive.
bool LiveRegistry::gone_locked(const std::string& label) const {
  std::lock_guard guard(gone_lock_);
  return gone_.contains(label);
}

bool LiveRegistry::add_transport(std::uint64_t id, LiveTransportEntry entry) {
  std::lock_guard guard(transports_lock_);
  // Checked under `transports_lock_` because `on_window_destroyed` marks the label first and
  // collects its transports under this lock afterwards: an add either comes early enough to be
  // collected or is refused here.
  if (gone_locked(entry.owner)) return false;
  transports_.emplace(id, std::move(entry));
  return true;
}

std::optional<LiveTransportEntry> LiveRegistry::transport_of(std::uint64_t id, const std::string& owner) {
  std::lock_guard guard(transports_lock_);
  auto it = transports_.find(id);
  if (it == transports_.end() || it->second.owner != owner) return std::nullopt;
  return it->second;
}

void LiveRegistry::close_owned(std::uint64_t id, const std::string& owner) {
  {
    std::lock_guard guard(transports_lock_);
    auto it = transports_.find(id);
    if (it == transports_.end() || it->second.owner != owner) return;
  }
  // Called unlocked, since it takes the same mutex. If another close gets in between, this one
  // finds nothing; ids are not reused, so it cannot hit another window's transport.
  close_live_transport(id);
}

void LiveRegistry::close_live_transport(std::uint64_t id) {
  std::optional<LiveTransportEntry> entry;
  {
    std::lock_guard guard(transports_lock_);
    auto it = transports_.find(id);
    if (it == transports_.end()) return;
    // Whoever moves the entry out does the rest, so two closes of one id send a single PeerGone.
    entry = std::move(it->second);
    transports_.erase(it);
  }
  if (auto* local = std::get_if<LocalLink>(&entry->link)) {
    local->server.put(lnet::PeerGone{local->connection});
    bool the_windows_own = false;
    {
      // Taken only after `transports_lock_` was let go, as the order is sessions before
      // transports. With `local_transport` 7, closing 7 ends the window's session, while closing a
      // join with id 9 leaves it running.
      std::lock_guard guard(sessions_lock_);
      auto it = sessions_.find(entry->owner);
      the_windows_own = it != sessions_.end() && it->second.local_transport == id;
    }
    if (the_windows_own) stop_window_session(entry->owner);
  }
  // Dropping the link ends what hangs on it: a join's socket task sees its queue closed and
  // closes the WebSocket; a waiting receive keeps its own handle to the events.
}

void LiveRegistry::stop_window_session(const std::string& label) {
  std::optional<LiveSessionEntry> entry;
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) return;
    entry = std::move(it->second);
    sessions_.erase(it);
  }
  std::vector<std::uint64_t> registrations;
  for (const auto& ad : entry->ads) registrations.push_back(ad.registration);
  withdraw(registrations);
  // An entry that holds only a start mark has nothing to stop here; `settle` will miss the entry
  // and stop that server itself.
  if (!entry->server && !entry->relay) return;
  stop_later(std::move(entry->server), std::move(entry->relay));
}

Result<std::shared_ptr<mdns::Mdns>> LiveRegistry::live_mdns_responder() { return responder_.get(); }

std::shared_ptr<mdns::Mdns> LiveRegistry::existing_live_mdns_responder() { return responder_.existing(); }

void LiveRegistry::withdraw(const std::vector<std::uint64_t>& registrations) {
  if (registrations.empty()) return;
  // Without a responder nothing was announced, and the names are dropped.
  auto responder = existing_live_mdns_responder();
  if (!responder) return;
  for (auto id : registrations) responder->unregister(id);
}

std::optional<LiveRegistry::AdTarget> LiveRegistry::ad_target(const std::string& label) {
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  if (it == sessions_.end() || !it->second.server) return std::nullopt;
  return AdTarget{it->second.server->port(), it->second.app, it->second.serving};
}

bool LiveRegistry::record_ad(const std::string& label, std::uint64_t serving, const std::string& full_name,
                             std::uint64_t registration) {
  std::vector<std::uint64_t> withdrawn;
  bool recorded = false;
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(label);
    // If the entry serves mark 3 and registration 8 was made for mark 3, 8 replaces an earlier 5
    // of the same name and 5 is withdrawn; if the entry now serves mark 4, 8 itself is withdrawn.
    if (it != sessions_.end() && it->second.server && it->second.serving == serving) {
      auto& ads = it->second.ads;
      auto same = std::find_if(ads.begin(), ads.end(), [&](const LiveAd& ad) { return ad.full_name == full_name; });
      if (same == ads.end()) {
        ads.push_back({full_name, registration});
      } else {
        withdrawn.push_back(same->registration);
        same->registration = registration;
      }
      recorded = true;
    } else {
      withdrawn.push_back(registration);
    }
  }
  withdraw(withdrawn);
  return recorded;
}

bool LiveRegistry::remove_ad(const std::string& label, const std::string& full_name) {
  std::vector<std::uint64_t> withdrawn;
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) return false;
    std::erase_if(it->second.ads, [&](const LiveAd& ad) {
      if (ad.full_name != full_name) return false;
      withdrawn.push_back(ad.registration);
      return true;
    });
  }
  withdraw(withdrawn);
  return !withdrawn.empty();
}

void LiveRegistry::stop_later(std::optional<LiveServerHandle> server, std::optional<lnet::Watched<bool>> relay) {
  // A runtime timer, not a thread: the old server keeps serving its remaining peers meanwhile.
  auto executor = runtime_.executor();
  spawn_detached(
      executor,
      [executor, delay = options_.stop_delay, server = std::move(server),
       relay = std::move(relay)]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(executor, delay);
        boost::system::error_code ec;
        // The error goes into `ec` instead of being thrown, so a cancelled wait still goes on to
        // the two stops below.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (relay) relay->set(true);
        if (server) lnet::stop_live_server(*server);
      },
      "live delayed stop");
}

void LiveRegistry::on_window_destroyed(const std::string& label) {
  {
    std::lock_guard guard(gone_lock_);
    // Set and queue must hold the same labels: a label seen before is not queued again, and the
    // 1025th distinct one pushes the oldest out of both.
    if (gone_.insert(label).second) gone_order_.push_back(label);
    if (gone_order_.size() > gone_kept) {
      gone_.erase(gone_order_.front());
      gone_order_.pop_front();
    }
  }
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard guard(transports_lock_);
    // Ids are collected first because `close_live_transport` takes this lock and erases from this
    // map.
    for (const auto& [id, entry] : transports_)
      if (entry.owner == label) ids.push_back(id);
  }
  for (auto id : ids) close_live_transport(id);
  stop_window_session(label);
}

Status LiveRegistry::replace_relay(const std::string& label,
                                   const std::function<lnet::Watched<bool>(const LiveServerHandle&)>& start) {
  // Held while `start` runs, so `start` must not call back into a method that takes the sessions
  // lock.
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  if (it == sessions_.end() || !it->second.server) return fail("error: no session in this window");
  auto& entry = it->second;
  if (auto previous = std::exchange(entry.relay, std::nullopt)) previous->set(true);
  entry.relay = start(*entry.server);
  return ok_status();
}

void LiveRegistry::stop_relay(const std::string& label) {
  std::optional<lnet::Watched<bool>> relay;
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) return;
    relay = std::exchange(it->second.relay, std::nullopt);
  }
  if (relay) relay->set(true);
}

SessionInfo LiveRegistry::session_info_of(const std::string& label) {
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  if (it == sessions_.end() || !it->second.server) return {};
  return {true, it->second.server->port(), options_.lan_addresses(), it->second.app};
}

std::optional<LiveServerHandle> LiveRegistry::server_of(const std::string& label) {
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.server;
}

Result<LiveRegistry::Claim> LiveRegistry::claim(const std::string& label, Busy busy) {
  std::lock_guard guard(sessions_lock_);
  if (gone_locked(label)) return fail(stopped_text);
  // Creates a missing entry, which is why destroyed labels are refused above.
  auto& entry = sessions_[label];
  if (entry.starting) return fail(busy_text);
  if (busy == Busy::server_or_start && entry.server) return fail(busy_text);
  if (busy == Busy::local_or_start && entry.local_transport) {
    std::lock_guard transports(transports_lock_);
    if (transports_.contains(*entry.local_transport)) return fail(busy_text);
  }
  // No mark is set for a running server, so two local opens can both get this far; `attach_local`
  // refuses the later one as busy while the first is registered.
  if (entry.server) return Claim{0, entry.server};
  entry.starting = next_mark_.fetch_add(1);
  return Claim{entry.starting, std::nullopt};
}

void LiveRegistry::release_claim(const std::string& label, std::uint64_t mark, bool drop_empty) {
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  // A start with mark 5 that fails late must not clear the entry once a newer start has claimed it
  // as 6.
  if (it == sessions_.end() || it->second.starting != mark) return;
  it->second.starting = 0;
  const auto& e = it->second;
  if (drop_empty && !e.server && !e.local_transport && !e.relay && e.ads.empty()) sessions_.erase(it);
}

Status LiveRegistry::settle(const std::string& label, std::uint64_t mark, const std::string& app,
                            const LiveServerHandle& server, std::optional<LocalOpen> local) {
  {
    std::lock_guard guard(sessions_lock_);
    auto it = sessions_.find(label);
    // Checked under `sessions_lock_`: a window destroyed just afterwards waits for that lock in
    // `stop_window_session` and then removes the entry stored here.
    if (it != sessions_.end() && it->second.starting == mark && !gone_locked(label)) {
      auto& entry = it->second;
      // The start's mark lives on as the server's identity: 5 moves from `starting` to `serving`,
      // and `record_ad` compares against it.
      entry.serving = entry.starting;
      entry.starting = 0;
      entry.server = server;
      entry.app = app;
      if (local) {
        entry.local_transport = local->id;
        std::lock_guard transports(transports_lock_);
        transports_.emplace(local->id, std::move(local->entry));
      }
      return ok_status();
    }
  }
  // The entry went while the server started: nobody can have reached it yet.
  lnet::stop_live_server(server);
  return fail(stopped_text);
}

Status LiveRegistry::attach_local(const std::string& label, const std::string& session_id, LocalOpen local) {
  std::lock_guard guard(sessions_lock_);
  auto it = sessions_.find(label);
  // The caller read its server handle earlier and the lock was free since; the session id catches
  // a session replaced in the meantime.
  if (it == sessions_.end() || !it->second.server || it->second.server->session_id != session_id || gone_locked(label))
    return fail(stopped_text);
  auto& entry = it->second;
  std::lock_guard transports(transports_lock_);
  if (entry.starting || (entry.local_transport && transports_.contains(*entry.local_transport))) return fail(busy_text);
  entry.local_transport = local.id;
  transports_.emplace(local.id, std::move(local.entry));
  return ok_status();
}

}  // namespace kl
