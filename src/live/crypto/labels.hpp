#pragma once
// Every fixed label of the live protocol, in one place. The joining pages use the very same bytes
// (docs/live-protocol.md lists them); changing one breaks pairing with every published page, so
// each is pinned to its width at compile time.
#include <string_view>

namespace kl::live::labels {

// HKDF salt of every derivation.
inline constexpr std::string_view protocol = "korvelin-live/1";
// HKDF info of the frame keys, the resume key and what derives from it, and a key advance.
inline constexpr std::string_view joiner_to_host_frames = "frames J>H";
inline constexpr std::string_view host_to_joiner_frames = "frames H>J";
inline constexpr std::string_view resume = "resume";
inline constexpr std::string_view assertion = "assertion";
inline constexpr std::string_view ticket = "ticket";
inline constexpr std::string_view advance = "next";

// Pairing identities: protocol label, marker, then the pairing key's context.
inline constexpr std::string_view joiner_marker = "|joiner|";
inline constexpr std::string_view host_marker = "|host|";
// Key confirmation: HKDF info of each side's confirmation key, and the first bytes it MACs.
inline constexpr std::string_view joiner_confirmation = "confirm joiner";
inline constexpr std::string_view host_confirmation = "confirm host";
inline constexpr std::string_view joiner_side_word = "joiner";
inline constexpr std::string_view host_side_word = "host";

// Beginnings of the pairing keys' contexts.
inline constexpr std::string_view lan_code_context = "lan:";
inline constexpr std::string_view relay_context = "relay:";
inline constexpr std::string_view rejoin_context = "rejoin:";
inline constexpr std::string_view assistant_context = "assistant:";

// Hashed in front of a room name to make its advertised tag.
inline constexpr std::string_view room_tag = "korvelin-live-room-v1";

static_assert(protocol.size() == 15);
static_assert(joiner_to_host_frames.size() == 10 && host_to_joiner_frames.size() == 10);
static_assert(resume.size() == 6 && assertion.size() == 9 && ticket.size() == 6 && advance.size() == 4);
static_assert(joiner_marker.size() == 8 && host_marker.size() == 6);
static_assert(joiner_confirmation.size() == 14 && host_confirmation.size() == 12);
static_assert(joiner_side_word.size() == 6 && host_side_word.size() == 4);
static_assert(lan_code_context.size() == 4 && relay_context.size() == 6);
static_assert(rejoin_context.size() == 7 && assistant_context.size() == 10);
static_assert(room_tag.size() == 21);

}  // namespace kl::live::labels
