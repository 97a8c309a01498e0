#include "account/state.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace kl {

std::string site_host(std::string_view site) {
  auto start = site.find("://");
  std::string_view rest = start == std::string_view::npos ? site : site.substr(start + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/?#")));
}

std::string status_json(const AccountStatus& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out;
  out["state"] = s.state;
  // A user is an object built member by member: its members stay in byte order.
  out["user"] = s.user ? OrderedJson(*s.user) : OrderedJson(nullptr);
  out["code"] = text(s.code);
  out["verificationUri"] = text(s.verification_uri);
  out["expiresAt"] = s.expires_at ? OrderedJson(*s.expires_at) : OrderedJson(nullptr);
  out["reason"] = text(s.reason);
  out["message"] = text(s.message);
  return out.dump();
}

Account::Account(AccountSettings settings, platform::App& app, platform::CredentialStore& store, platform::Clock& clock)
    : settings_(std::move(settings)), host_(site_host(settings_.site)), app_(app), store_(store), clock_(clock) {
  status_.state = settings_.enabled ? "unknown" : "off";
}

Account::~Account() { stop(); }

AccountStatus Account::status_copy() const {
  std::lock_guard g(status_lock_);
  return status_;
}

void Account::store_status(AccountStatus status) {
  std::lock_guard g(status_lock_);
  status_ = std::move(status);
}

void Account::notify(AccountStatus status) {
  const std::string script = "window.__klDesktopAccount&&window.__klDesktopAccount(" + status_json(status) + ")";
  std::lock_guard g(status_lock_);
  status_ = std::move(status);
  // Posted in the order the statuses were stored: the windows end on the stored one.
  app_.post([&app = app_, script] {
    for (auto* window : app.windows()) window->eval(script);
  });
}

namespace {

AccountStatus failed_status(std::string reason, std::string message) {
  AccountStatus s;
  s.state = "signed_out";
  s.reason = std::move(reason);
  s.message = std::move(message);
  return s;
}

}  // namespace

void Account::sign_in_failed(std::string reason, std::string message) {
  notify(failed_status(std::move(reason), std::move(message)));
}

bool Account::notify_for(std::uint64_t g, AccountStatus status) {
  // Held across the notify: a newer attempt's status, stored after its generation moved on,
  // always lands after this one.
  std::lock_guard lock(generation_lock_.mutex);
  if (generation_ != g) return false;
  notify(std::move(status));
  return true;
}

bool Account::sign_in_failed_for(std::uint64_t g, std::string reason, std::string message) {
  return notify_for(g, failed_status(std::move(reason), std::move(message)));
}

std::uint64_t Account::next_generation() {
  std::uint64_t g;
  {
    std::lock_guard lock(generation_lock_.mutex);
    g = ++generation_;
  }
  // A poll of an earlier attempt that sleeps ends its wait now, not at its next request.
  generation_lock_.changed.notify_all();
  return g;
}

std::uint64_t Account::generation() const {
  std::lock_guard lock(generation_lock_.mutex);
  return generation_;
}

bool Account::generation_is_current(std::uint64_t g) const {
  std::lock_guard lock(generation_lock_.mutex);
  return generation_ == g;
}

platform::HttpClient Account::site_agent(std::uint64_t cap, std::optional<std::uint64_t> attempt) const {
  platform::HttpClientOptions options{"Korvelin-desktop/" + settings_.version, settings_.timeout, cap, {}};
  // The whole exchange: a website that trickles its answer must not hold a command, a
  // poll or a sign-out's logout for longer than a silent one.
  options.total_timeout = settings_.timeout;
  options.cancelled = [this, attempt] { return stopping() || (attempt && !generation_is_current(*attempt)); };
  return platform::HttpClient(std::move(options));
}

bool Account::start_polling(std::function<void()> poll) {
  {
    std::lock_guard g(polls_lock_);
    if (stopping() || polls_ >= max_polls) return false;
    ++polls_;
  }
  // Counts the poll out when its work is gone: run, or never started.
  std::shared_ptr<void> ticket(nullptr, [this](void*) {
    std::lock_guard g(polls_lock_);
    if (--polls_ == 0) polls_done_.notify_all();
  });
  try {
    // Detached: `stop` waits for the count, which the ticket keeps, not for the thread.
    std::thread([poll = std::move(poll), ticket = std::move(ticket)] {
      pthread_setname_np(pthread_self(), "kl-account-poll");
      poll();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Account::sleep(std::uint64_t seconds, std::uint64_t g) {
  // Called with the generation's lock held by the clock.
  clock_.sleep_for(seconds, generation_lock_, [this, g] { return stopping() || generation_ != g; });
}

void Account::stop() {
  while (!stop(std::chrono::hours(1))) {
  }
}

bool Account::stop(std::chrono::milliseconds bound) {
  {
    std::lock_guard g(generation_lock_.mutex);
    stopping_ = true;
  }
  generation_lock_.changed.notify_all();
  std::unique_lock lock(polls_lock_);
  return polls_done_.wait_for(lock, bound, [this] { return polls_ == 0; });
}

}  // namespace kl
