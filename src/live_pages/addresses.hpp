#pragma once
// Where a join transport may go: a live session's address on the local network, or the
// website relay's join address of a room. Anything else stays closed to pages.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kl {

// Digits with an optional leading "+", not empty, no overflow; nothing else.
std::optional<std::uint64_t> plain_decimal(std::string_view text);

// "ws://" host ":" port "/live" and nothing else: the host 1 to 64 letters, digits, "-" and
// ".", or a bracketed IPv6 address; the port 1 to 65535.
bool is_lan_live_url(std::string_view url);

// The relay's address of a room for `role`: the website's WebSocket origin (https -> wss,
// http -> ws), "/live/relay/", the role, "/", then 8 upper-case Crockford base-32
// characters and nothing after them.
bool check_relay_url(std::string_view url, std::string_view website_base, std::string_view role);

}  // namespace kl
