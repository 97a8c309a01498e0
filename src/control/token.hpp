#pragma once
// The access token and the session ids, drawn from the system's random source.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kl {

// The text of a start or a new token when the random source fails; nothing changes then.
inline constexpr std::string_view randomness_error = "os randomness";

// 32 random bytes in the base64url alphabet without padding: 43 characters.
Result<std::string> new_control_token();
// 16 random bytes as lower-case hexadecimal: 32 characters.
Result<std::string> new_session_id();

// Whether `given` equals `expected`, in a time that depends only on their lengths.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace kl
