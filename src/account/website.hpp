#pragma once
// The token in the credential store and the website's account requests. Every function
// here blocks (store or network): call it on the blocking pool.
#include <optional>
#include <string>

#include "account/state.hpp"
#include "base/result.hpp"
#include "platform/credentials.hpp"
#include "platform/http.hpp"

namespace kl {

// The token's entry: service and the website's host. None when there is no store.
struct CredentialEntry {
  platform::CredentialStore& store;
  std::string service;
  std::string account;
};
std::optional<CredentialEntry> credential_entry(Account& account);

// The stored token when it has the token form (at least 4 bytes, the build's prefix);
// anything else, a missing entry or a store failure is none. Never fails.
std::optional<std::string> read_token(Account& account);
// Deletes the stored token; every failure is ignored.
void forget_token(Account& account);
// Stores a new token; the failure's detail as the sign-in reports it.
Status store_token(Account& account, const std::string& token);

// The website's account answers are small objects; one past these counts as no JSON, so a
// hostile answer can neither take much memory nor nest deep enough to run a recursive copy
// or print out of stack.
inline constexpr std::size_t answer_max_bytes = 1024 * 1024;
inline constexpr int answer_max_depth = 16;

// A website answer's body as JSON: null for a body that is over the cap, nested deeper than
// `answer_max_depth`, or no JSON.
Json answer_json(const platform::HttpReply& reply);

// GET /api/v1/me: {email, name} of data.user, null for what is missing or not a text; a transport
// failure's text, or "401 Unauthorized" for a status other than 200.
Result<Json> fetch_user(Account& account, const std::string& token);
// POST /api/v1/logout: whether the website took it (a status below 300, or 401).
bool post_logout(Account& account, const std::string& token);

}  // namespace kl
