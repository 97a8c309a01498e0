#pragma once
// The sign-in state: the status every window hears of, the number of the current sign-in
// attempt, and what the account's requests need (the website, the store, the clock).
// One object for the life of the shell; its locks are held only for a copy, a replace,
// an increment or a comparison, never across a request or a store call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/clock.hpp"
#include "platform/command.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"

namespace kl {

struct AccountSettings {
  std::string site;          // "https://host", no path, no trailing slash
  std::string service;       // the token's credential-store service: the bundle identifier
  std::string client_name;   // the device label sent to the website
  std::string token_prefix;  // the 4 characters every access token begins with
  std::string version;       // the shell's, for the User-Agent
  // How long a website request may take as a whole, however slowly its answer trickles;
  // shortened only by tests.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool enabled = true;
};

struct AccountStatus {
  std::string state = "unknown";  // unknown, off, signed_out, waiting, signed_in
  std::optional<Json> user;
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

// Compact, always the seven keys in order, null for an absent field.
std::string status_json(const AccountStatus& status);

// Website answers are read up to this size; cloud replies up to their own cap.
inline constexpr std::uint64_t website_answer_cap = 10 * 1024 * 1024;

class Account {
 public:
  Account(AccountSettings settings, platform::App& app, platform::CredentialStore& store, platform::Clock& clock);
  // Stops first: no polling outlives the state it reports to.
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const AccountSettings& settings() const { return settings_; }
  bool enabled() const { return settings_.enabled; }
  // The website's host: the credential-store account and the host in messages.
  const std::string& host() const { return host_; }
  platform::CredentialStore& store() { return store_; }
  platform::App& app() { return app_; }
  platform::Clock& clock() { return clock_; }

  AccountStatus status_copy() const;
  void store_status(AccountStatus status);
  // Stores the status and hands it to every open window's `__klDesktopAccount`.
  void notify(AccountStatus status);
  // {signed_out, reason, message}, stored and handed to every window.
  void sign_in_failed(std::string reason, std::string message);
  // As `notify` and `sign_in_failed`, but only while sign-in attempt `g` is current: a
  // cancel, a sign-out or a newer sign-in that came first has said what stands. False then.
  bool notify_for(std::uint64_t g, AccountStatus status);
  bool sign_in_failed_for(std::uint64_t g, std::string reason, std::string message);

  std::uint64_t next_generation();
  std::uint64_t generation() const;
  bool generation_is_current(std::uint64_t g) const;

  // A new client for the website: the shell's User-Agent, the time-out for the whole
  // exchange, answers capped at `cap`. Stopping the shell ends its exchange, and so does
  // a newer attempt, a cancel or a sign-out when it works for sign-in attempt `attempt`.
  platform::HttpClient site_agent(std::uint64_t cap = website_answer_cap,
                                  std::optional<std::uint64_t> attempt = std::nullopt) const;

  // Runs a sign-in's wait on a thread of its own, which sleeps between requests and so
  // takes no place of the pools; false when `max_polls` run already (a superseded poll
  // ends within about a second) or the shell is stopping.
  bool start_polling(std::function<void()> poll);
  static constexpr int max_polls = 8;
  // Sleeps `seconds` on the account's clock; ends at once when attempt `g` is superseded
  // or the shell stops.
  void sleep(std::uint64_t seconds, std::uint64_t g);
  bool stopping() const { return stopping_.load(); }
  // Ends every wait and exchange of the polls at once and waits until they are gone.
  void stop();
  // As `stop`, but waits at most `bound`: false when a poll still runs then (one storing its
  // token waits on the credential store's own time-out). That poll still uses this account:
  // the process must then end without destroying it.
  [[nodiscard]] bool stop(std::chrono::milliseconds bound);

 private:
  const AccountSettings settings_;
  const std::string host_;
  platform::App& app_;
  platform::CredentialStore& store_;
  platform::Clock& clock_;

  mutable std::mutex status_lock_;
  AccountStatus status_;
  // The generation's lock, also what sleeping polls wait on.
  mutable platform::Waker generation_lock_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex polls_lock_;
  std::condition_variable polls_done_;
  int polls_ = 0;
};

// The host of a base address ("https://host:port" gives "host").
std::string site_host(std::string_view site);

}  // namespace kl
