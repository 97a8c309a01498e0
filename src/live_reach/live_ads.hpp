#pragma once
// A hosting window's live session announced on the local network with mDNS, and the search
// for one by its tag from another window: `kl_live_advertise`, `kl_live_unadvertise`,
// `kl_live_browse`. The tag, not the room name, is what goes on the network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "live/crypto/random.hpp"
#include "live_pages/registry.hpp"
#include "platform/commands.hpp"
#include "platform/mdns/mdns.hpp"

namespace kl {

// The arguments of all three commands, as an object by name or an array in this order.
struct AdArgs {
  std::optional<std::string> tag;
  std::optional<std::string> room;
  std::string app;  // only advertise reads it: empty admits any session
  std::optional<std::uint64_t> ms;
};

// The arguments of `call`, or none with the argument error already answered.
std::optional<AdArgs> ad_args(CommandCall& call);

// The found addresses of one resolved instance as the page gets them: IPv4 before IPv6,
// private ranges first, link-local IPv6 left out (a page has no zone to reach it by).
std::vector<nlohmann::ordered_json> found_addresses(const mdns::ResolvedService& service);

struct LiveAdCommands {
  LiveRegistry& registry;
  // Where the announcements' host names come from.
  live::RandomSource& random = live::system_random();
};

std::vector<CommandEntry> live_ad_commands(LiveAdCommands& context);

}  // namespace kl
