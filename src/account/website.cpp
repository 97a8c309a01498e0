/*
 * Keeps the sign-in token in the credential store and sends the website the two requests that
 * carry it. The store functions share one lookup of the entry, so without a store they end early:
 * no token, nothing deleted, or a failure text. The user's record passes a bounded parse and then
 * a filter, so a malformed answer becomes nulls instead of an error.
 */
#include "account/website.hpp"

#include "base/json_strict.hpp"

namespace kl {

namespace {

platform::HttpRequest bearer_request(Account& account, const std::string& method, const std::string& path,
                                     const std::string& token) {
  platform::HttpRequest r;
  r.method = method;
  // Plain joining: the site has no trailing slash, so the path must begin with one.
  r.url = account.settings().site + path;
  return platform::set_request_header(std::move(r), "Authorization", "Bearer " + token);
}

}  // namespace

std::optional<CredentialEntry> credential_entry(Account& account) {
  if (!account.store().available()) return std::nullopt;
  return CredentialEntry{account.store(), account.settings().service, account.host()};
}

std::optional<std::string> read_token(Account& account) {
  auto entry = credential_entry(account);
  if (!entry) return std::nullopt;
  auto got = entry->store.get(entry->service, entry->account);
  if (!got || !got->has_value()) return std::nullopt;
  const std::string& token = **got;
  const std::string& prefix = account.settings().token_prefix;
  // The length is tested on its own because a prefix shorter than 4 bytes, or an empty one, would
  // let a shorter token through.
  if (token.size() < 4 || !token.starts_with(prefix)) return std::nullopt;
  return token;
}

void forget_token(Account& account) {
  if (auto entry = credential_entry(account)) (void)entry->store.remove(entry->service, entry->account);
}

Status store_token(Account& account, const std::string& token) {
  auto entry = credential_entry(account);
  if (!entry) return fail("no credential store");
  auto stored =
      entry->store.set(entry->service, entry->account, token, account.settings().service + " (" + entry->account + ")");
  if (!stored) return fail("credential store: " + stored.error().text);
  return ok_status();
}

Json answer_json(const platform::HttpReply& reply) {
  // Tested before the parse, so that a body past the client's cap is never read as if it were
  // whole.
  if (reply.body_over_cap) return nullptr;
  auto body = parse_json_within(reply.body, {answer_max_bytes, answer_max_depth});
  return body ? std::move(*body) : Json(nullptr);
}

Result<Json> fetch_user(Account& account, const std::string& token) {
  auto reply = account.site_agent().send(bearer_request(account, "GET", "/api/v1/me", token));
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(platform::status_text(reply->status));
  // A 200 whose body is no JSON gives null here, and the result is still a success with both
  // members null.
  const Json body = answer_json(*reply);
  auto member = [](const Json& j, const char* key) -> Json {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? Json(nullptr) : *it;
  };
  // Only texts are kept: whatever else the website sends goes no further.
  auto text = [&](const Json& j, const char* key) -> Json {
    Json value = member(j, key);
    return value.is_string() ? value : Json(nullptr);
  };
  const Json user = member(member(body, "data"), "user");
  return Json{{"email", text(user, "email")}, {"name", text(user, "name")}};
}

bool post_logout(Account& account, const std::string& token) {
  auto reply = account.site_agent().send(bearer_request(account, "POST", "/api/v1/logout", token), {});
  // A 401 counts as done, since the website no longer accepts the token; a 302 or a 500 does not.
  return reply && (reply->status < 300 || reply->status == 401);
}

}  // namespace kl
