#pragma once
// Opening a device socket: the host rule, the address classes, resolution and the choice
// of address, the person's consent, and the BACnet discovery socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "device_sockets/state.hpp"
#include "platform/net/address.hpp"

namespace kl {

namespace platform {
class App;
}

// The share of the blocking pool that the device sockets' opens and exchanges take: room for
// a receive and a send on each of the table's sockets.
inline constexpr OutsideShare device_socket_share{"device_sockets", 2 * DeviceSocketTable::max_sockets};

// A name's lookup gives each DNS server one try of this, whatever the system's settings ask
// (see `net::resolve_host_within`), and a TCP connect has 3 seconds: an open waits on the
// network about 9 seconds at most, however slow its name server.
inline constexpr std::chrono::seconds device_lookup_try{4};

// The normalised host (trimmed, brackets off, lower case), or "that is not a host name or
// address".
Result<std::string> check_device_host(std::string_view host);

enum class DeviceAddressClass { refused, private_net, other };
struct DeviceAddress {
  DeviceAddressClass kind;
  std::string_view refusal;  // for `refused`
};
// Loopback counts as private here, unlike the printer-host rule.
DeviceAddress classify_device_addr(const net::IpAddress& ip);

struct ResolvedDevice {
  net::SocketAddress address;
  bool consent_needed = false;
};
// Blocks in the system resolver for a name, within `device_lookup_try` per DNS server.
Result<ResolvedDevice> resolve_device(std::string_view host, std::uint16_t port, bool allowed);

// The question put to the person before reaching an address that is neither on this
// computer nor on a private network.
std::string device_consent_text(std::string_view host_as_written, const net::IpAddress& ip,
                                const ProtocolInfo& protocol);
// Shows the panel and returns at once: `answered` gets true only for "Connect", on the
// event loop.
void ask_device_consent(platform::App& app, const std::string& text, std::function<void(bool)> answered);

Result<std::uint32_t> open_bacnet_discovery(DeviceSocketTable& table);

struct OpenRequest {
  std::string protocol;
  std::string host;
  std::optional<std::uint16_t> port;  // none: the protocol's own
};
// The whole open, from the protocol check to the new id, given to `done`. It blocks in the
// resolver and the connect, so it runs in the device sockets' share, but never waits for
// the person: after a consent panel the connect takes a place in the share again once it
// was answered (none free: the busy error).
void open_device_socket(DeviceSocketTable& table, platform::App& app, Runtime& runtime, const OpenRequest& request,
                        std::function<void(Result<std::uint32_t>)> done);

}  // namespace kl
