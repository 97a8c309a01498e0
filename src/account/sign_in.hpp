#pragma once
// The device-code sign-in: status, asking for a code, the poll that waits for approval,
// cancel, sign-out and the device page. Each blocks on the store or the network.
#include <cstdint>
#include <string>

#include "account/state.hpp"
#include "base/result.hpp"

namespace kl {

inline constexpr std::string_view sign_in_off = "off: this build has no sign-in";

AccountStatus account_status(Account& account);
// The new waiting status, or the failure's text (the status then says why when the
// website answered).
Result<AccountStatus> sign_in(Account& account);
AccountStatus cancel_sign_in(Account& account);
AccountStatus sign_out(Account& account);
Status open_device_page(Account& account);

// Waits for the website to approve attempt `g`, on the account's clock; ends quietly
// once a newer attempt, a cancel, a sign-out or the shell's stop supersedes it.
void poll_device_token(Account& account, std::uint64_t g, const std::string& device_code, std::uint64_t interval,
                       std::uint64_t expires_in);

// Whether `uri` is on the website itself: `site` followed by nothing, "/", "?" or "#".
bool on_site(std::string_view uri, std::string_view site);

}  // namespace kl
