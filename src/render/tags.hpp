#pragma once
// The tags nodes and sessions are announced under, the names of their mDNS services and
// the listening window of a search.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "live/byte_view.hpp"
#include "live/crypto/random.hpp"

namespace kl {

// Crockford's base 32 in upper case: no I, L, O or U, so a tag read aloud is not misheard.
inline constexpr std::string_view tag_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

inline constexpr std::string_view live_service_type = "_klstudio._tcp.local.";
inline constexpr std::string_view render_service_type = "_klrender._tcp.local.";

// The text with ASCII letters upper-cased when that is two letters of the alphabet.
std::optional<std::string> valid_render_tag(std::string_view text);

// A session's tag: the room, when given (even empty), decides alone and is hashed so that the
// room name itself is never announced; else the page's own tag of 2 or 8 letters. The error
// is "bad room" or "bad tag".
Result<std::string> live_ad_tag(const std::optional<std::string>& tag, const std::optional<std::string>& room);

// The instance name joined to its service type.
std::string service_full_name(std::string_view instance, std::string_view type);

// Lower-case hexadecimal, two digits per byte, in order.
std::string random_host_id(live::ByteView bytes);

// "<prefix>-<8 hex digits>.local." from 4 bytes of the source; drawn anew for every
// announcement. The error is the source's own text.
Result<std::string> random_host_name(std::string_view prefix, live::RandomSource& source);

// How long a search listens: `ms` held within 100 ms to 5 s, 1.5 s when absent.
std::chrono::milliseconds browse_window(std::optional<std::uint64_t> ms);

}  // namespace kl
