#pragma once
// The device-code sign-in: status, asking for a code, the poll that waits for approval,
// cancel, sign-out and the device page. Each blocks on the store or the network.
#include <cstdint>
#include <optional>
#include <string>

#include "account/state.hpp"
#include "base/result.hpp"

namespace kl {

inline constexpr std::string_view sign_in_off = "off: this build has no sign-in";

AccountStatus account_status(Account& account);
// The status in two steps, so that only the request for the user's record waits on the
// website: what the shell holds (the stored token resolves "unknown"), with the token to
// fetch the user's record with when it is still missing...
struct StatusAsked {
  std::uint64_t generation = 0;
  AccountStatus status;
  std::optional<std::string> token;
};
StatusAsked held_status(Account& account);
// ...and that record fetched and stored, or the status as held when the fetch fails.
AccountStatus status_with_user(Account& account, const StatusAsked& asked);
// The new waiting status, or the failure's text (the status then says why when the
// website answered).
Result<AccountStatus> sign_in(Account& account);
AccountStatus cancel_sign_in(Account& account);
AccountStatus sign_out(Account& account);
// The sign-out in two steps, so that only the logout request waits on the website: the token
// forgotten and "signed_out" stored and pushed at once, answering the token to log out...
struct SignedOut {
  std::uint64_t generation = 0;
  AccountStatus status;
  std::optional<std::string> token;
};
SignedOut sign_out_here(Account& account);
// ...then whether the website took the logout: when not, the status says where to remove the
// sign-in on the website, unless a newer act has set the status meanwhile.
AccountStatus signed_out_with(Account& account, const SignedOut& out, bool website_told);
Status open_device_page(Account& account);

// Waits for the website to approve attempt `g`, on the account's clock; ends quietly
// once a newer attempt, a cancel, a sign-out or the shell's stop supersedes it.
void poll_device_token(Account& account, std::uint64_t g, const std::string& device_code, std::uint64_t interval,
                       std::uint64_t expires_in);

// Whether `uri` is on the website itself: `site` followed by nothing, "/", "?" or "#".
bool on_site(std::string_view uri, std::string_view site);

}  // namespace kl
