/*
 * Signs this computer in and out with a device code. sign_in gets a code from the website,
 * publishes "waiting" and starts poll_device_token, which asks until the code is approved, refused
 * or out of time. The account's generation ties the calls together: starting, cancelling or
 * signing out takes a new one, and work begun under an older one stops or has its status dropped.
 * Status and sign-out are each split into a local half and a website half, so a caller can answer
 * from the first when the second cannot run.
 */
#include "account/sign_in.hpp"

#include <algorithm>

#include "account/website.hpp"
#include "platform/commands.hpp"

namespace kl {

namespace {

constexpr std::string_view no_code_message = "The website did not give a code. Try again in a minute.";
constexpr std::string_view expired_message = "The code ran out before it was approved. Ask for a new one.";
constexpr std::string_view denied_message = "The sign-in was turned down on the website.";
constexpr std::string_view failed_message = "The sign-in did not work. Try again.";
constexpr std::string_view no_token_message = "The website's answer had no token.";

// The pointer leads into `j`, which must outlive it. A value that is not an object gives null, so
// callers can pass an answer of any shape.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer; a negative or fractional number, or another type, is none.
std::optional<std::uint64_t> count_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A parsed non-negative number is held as unsigned, but a Json built from a signed integer is
  // held as signed even when it is positive.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
  return std::nullopt;
}

// A body that cannot be written as JSON fails in the same way as a request that could not be sent,
// so callers handle one kind of error.
Result<platform::HttpReply> post_json(Account& account, const platform::HttpClient& client, const char* path,
                                      const Json& body) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = account.settings().site + path;
  r = platform::set_request_header(std::move(r), "Content-Type", "application/json");
  auto bytes = platform::json_payload_bytes(body);
  if (!bytes) return fail(bytes.error());
  return platform::send_request_bytes(client, r, *bytes);
}

AccountStatus by_stored_token(Account& account) {
  AccountStatus s;
  s.state = read_token(account) ? "signed_in" : "signed_out";
  return s;
}

}  // namespace

bool on_site(std::string_view uri, std::string_view site) {
  if (!uri.starts_with(site)) return false;
  // A plain prefix would let "https://host.evil.example" pass for "https://host".
  return uri.size() == site.size() || std::string_view("/?#").find(uri[site.size()]) != std::string_view::npos;
}

StatusAsked held_status(Account& account) {
  StatusAsked asked;
  // A sign-in, cancel or sign-out while the user's record is asked for says what stands.
  asked.generation = account.generation();
  asked.status = account.status_copy();
  // The first status after start is worked out from the credential store and kept, so later calls
  // need not come through here.
  if (asked.status.state == "unknown") {
    asked.status.state = read_token(account) ? "signed_in" : "signed_out";
    account.store_status(asked.status);
  }
  // A token is handed over only when the user's record is still missing. Without one,
  // status_with_user returns the held status and asks the website nothing.
  if (asked.status.state == "signed_in" && !asked.status.user) asked.token = read_token(account);
  return asked;
}

AccountStatus status_with_user(Account& account, const StatusAsked& asked) {
  if (!asked.token) return asked.status;
  auto user = fetch_user(account, *asked.token);
  // A failed fetch is no sign-out: the status stays "signed_in" without a user, and the next
  // status call tries again.
  if (!user) return asked.status;
  AccountStatus s = asked.status;
  s.user = std::move(*user);
  if (!account.notify_for(asked.generation, s)) return account.status_copy();
  return s;
}

AccountStatus account_status(Account& account) { return status_with_user(account, held_status(account)); }

Result<AccountStatus> sign_in(Account& account) {
  if (!account.enabled()) return fail(std::string(sign_in_off));
  // Taken before the request, so a poll still running for an earlier code ends.
  const std::uint64_t g = account.next_generation();
  // A cancel, a sign-out or a newer sign-in ends this request too.
  const auto client = account.site_agent(website_answer_cap, g);
  auto reply = post_json(account, client, "/api/v1/device/code",
                         Json{{"client_name", account.settings().client_name}, {"platform", "linux"}});
  if (!reply) return fail("network: " + reply.error());

  const Json body = answer_json(*reply);
  const Json* data = member(body, "data");
  if (reply->status != 200 || !data || !data->is_object() || !text_member(*data, "device_code")) {
    std::string message = text_member(body, "message").value_or(std::string(no_code_message));
    account.sign_in_failed_for(g, reply->status == 429 ? "throttled" : "error", message);
    return fail(message);
  }
  const std::string device_code = *text_member(*data, "device_code");
  const std::uint64_t expires_in = count_member(*data, "expires_in").value_or(600);
  // At least one second, so that an interval of 0 from the website cannot make the poll ask
  // without a pause.
  const std::uint64_t interval = std::max<std::uint64_t>(count_member(*data, "interval").value_or(5), 1);
  const auto complete = text_member(*data, "verification_uri_complete");

  AccountStatus waiting;
  waiting.state = "waiting";
  waiting.code = text_member(*data, "user_code");
  waiting.verification_uri = text_member(*data, "verification_uri");
  waiting.expires_at = platform::saturating_add(account.clock().unix_seconds(), expires_in);
  // A cancel that came while the answer was read has set the status; a "waiting" stored
  // over it would never end.
  if (!account.notify_for(g, waiting)) return fail("network: the request was cancelled");

  // An address elsewhere is not opened. The sign-in still goes on, since the status carries the
  // code and open_device_page builds its own address.
  if (complete && on_site(*complete, account.settings().site)) (void)account.app().open_with_system(*complete);

  // The code and numbers are copied because the poll goes on after this function returns; the
  // account is held by reference and has to outlive the poll.
  const bool polling = account.start_polling([&account, g, device_code, interval, expires_in] {
    poll_device_token(account, g, device_code, interval, expires_in);
  });
  if (!polling) {
    // No wait can run: a status left "waiting" would never end.
    account.sign_in_failed_for(g, "error", std::string(failed_message));
    return fail(std::string(busy_error));
  }
  return waiting;
}

void poll_device_token(Account& account, std::uint64_t g, const std::string& device_code, std::uint64_t interval,
                       std::uint64_t expires_in) {
  auto& clock = account.clock();
  const auto deadline = platform::saturating_add(clock.now(), expires_in);
  // Superseded, the poll's request ends with its attempt.
  const auto client = account.site_agent(website_answer_cap, g);
  for (;;) {
    // No wait runs past the code's deadline, a sleep or a request: the status never stays
    // "waiting" after it.
    const auto now = clock.now();
    // Rounded up: with 0.4 seconds left, rounding down would give a sleep of 0 and the loop would
    // spin. With 2.3 seconds left and an interval of 5 it sleeps 3, and the deadline check below
    // then ends the poll.
    const std::uint64_t left =
        now >= deadline ? 0 : std::uint64_t(std::chrono::ceil<std::chrono::seconds>(deadline - now).count());
    account.sleep(std::min(interval, left), g);
    if (!account.generation_is_current(g) || account.stopping()) return;
    if (clock.now() >= deadline) return (void)account.sign_in_failed_for(g, "expired", std::string(expired_message));

    auto options = client.options();
    const auto to_deadline = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    // Time passes between the deadline check and this line, so the rest may be zero or negative;
    // the lower bound keeps the time-out positive.
    options.total_timeout = std::clamp(to_deadline, std::chrono::milliseconds(1), options.total_timeout);
    auto reply = post_json(account, platform::HttpClient(std::move(options)), "/api/v1/device/token",
                           Json{{"device_code", device_code}});
    // A network failure does not end the sign-in: the next round sleeps and asks again until the
    // deadline.
    if (!reply) continue;
    const Json body = answer_json(*reply);
    // Checked again because the request may have taken a while: a token that arrives after a
    // cancel is dropped here, before it is stored.
    if (!account.generation_is_current(g) || account.stopping()) return;

    if (reply->status != 200) {
      const std::string code = text_member(body, "code").value_or("");
      if (code == "authorization_pending") continue;
      if (code == "slow_down") {
        const auto more = platform::saturating_add(interval, 1);
        // The pause grows by at least one second. From 5, an answer without a number gives 10, one
        // that says 3 gives 6, and one that says 20 gives 20.
        interval = std::max(count_member(body, "interval").value_or(platform::saturating_add(interval, 5)), more);
        continue;
      }
      if (code == "access_denied") return (void)account.sign_in_failed_for(g, "denied", std::string(denied_message));
      if (code == "expired_token") return (void)account.sign_in_failed_for(g, "expired", std::string(expired_message));
      // Reached only when the body's code was none of those above; a 429 slows the poll down
      // instead of ending it.
      if (reply->status == 429) {
        interval = platform::saturating_add(interval, 5);
        continue;
      }
      return (void)account.sign_in_failed_for(g, "error",
                                              text_member(body, "message").value_or(std::string(failed_message)));
    }

    const Json* data = member(body, "data");
    const auto token = data ? text_member(*data, "access_token") : std::nullopt;
    if (!token) return (void)account.sign_in_failed_for(g, "error", std::string(no_token_message));
    // Stored before "signed_in" is published, so the status does not claim a sign-in that the
    // store refused.
    if (auto stored = store_token(account, *token); !stored) {
      // The website would keep listing a sign-in that no store holds.
      (void)post_logout(account, *token);
      return (void)account.sign_in_failed_for(
          g, "keystore", "This computer's credential store refused the sign-in (" + stored.error() + ").");
    }
    AccountStatus signed_in;
    signed_in.state = "signed_in";
    // The record is optional here: without it the sign-in still stands, and a later status call
    // fetches it.
    if (auto user = fetch_user(account, *token)) signed_in.user = std::move(*user);
    return (void)account.notify_for(g, std::move(signed_in));
  }
}

AccountStatus cancel_sign_in(Account& account) {
  if (!account.enabled()) return account.status_copy();
  account.next_generation();
  // Cancelling drops only the attempt. A token from an earlier sign-in is still stored, and then
  // the status goes back to "signed_in".
  AccountStatus s = by_stored_token(account);
  account.notify(s);
  return s;
}

SignedOut sign_out_here(Account& account) {
  SignedOut out;
  if (!account.enabled()) {
    out.status = account.status_copy();
    return out;
  }
  // Raised before the token is read, so a poll still under way finds itself out of date at its
  // next check.
  out.generation = account.next_generation();
  // The token leaves this computer before the website is asked, which may take the whole
  // time-out or find no place free: a sign-out never leaves a usable token behind while
  // it waits, and every window hears of it at once.
  out.token = read_token(account);
  forget_token(account);
  out.status.state = "signed_out";
  account.notify_for(out.generation, out.status);
  return out;
}

AccountStatus signed_out_with(Account& account, const SignedOut& out, bool website_told) {
  // With no token there was no sign-in for the website to end, so the note about its list is left
  // out.
  if (website_told || !out.token) return out.status;
  AccountStatus s = out.status;
  s.reason = "offline_signout";
  s.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
              account.host() + "/account/security, where you can remove it.";
  // A sign-in begun while the website was asked has set the status since: it stands.
  account.notify_for(out.generation, s);
  // The caller gets the result of its own sign-out even when notify_for dropped it in favour of a
  // newer sign-in.
  return s;
}

AccountStatus sign_out(Account& account) {
  const SignedOut out = sign_out_here(account);
  // Both halves in one blocking call; without a token the logout request is skipped.
  return signed_out_with(account, out, out.token && post_logout(account, *out.token));
}

Status open_device_page(Account& account) {
  if (!account.enabled()) return fail(std::string(sign_in_off));
  AccountStatus s = account.status_copy();
  if (s.state != "waiting" || !s.code) return fail("no code is waiting");
  std::string code;
  // Keeping only letters, digits and hyphens means the code needs no URL escaping and cannot start
  // another parameter: "AB-12&x" becomes "AB-12x".
  for (char c : *s.code)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') code.push_back(c);
  return account.app().open_with_system(account.settings().site + "/device?code=" + code);
}

}  // namespace kl
