#pragma once
// The device sockets the shell holds for pages, and the hosts the person allowed. Both
// belong to the shell, not to a window: they last until closed or until the process ends.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/net/socket.hpp"

namespace kl {

enum class DeviceProtocol { modbus, mqtt, bacnet };

struct ProtocolInfo {
  DeviceProtocol protocol;
  std::string_view name;  // as the page writes it
  bool tcp;
  std::uint16_t default_port;
  std::string_view consent_name;
};

// The row of an exact, lower-case protocol name, or none.
const ProtocolInfo* find_protocol(std::string_view name);
const ProtocolInfo& protocol_info(DeviceProtocol protocol);

// Shared by the table and the commands using it; the socket closes with the last holder.
struct DeviceSocket {
  DeviceProtocol protocol;
  net::Socket socket;
  // UDP only: where every send goes, and whose replies are kept.
  std::optional<net::SocketAddress> destination;
  bool discovery = false;  // the BACnet broadcast socket

  bool tcp() const { return !destination; }
};

inline constexpr std::string_view no_such_socket = "no such connection (it was closed)";

class DeviceSocketTable {
 public:
  static constexpr std::size_t max_sockets = 8;
  // The person's answers are remembered up to this many hosts; past it a new host is
  // asked about again each time.
  static constexpr std::size_t max_allowed = 256;

  // The new id, or the refusal when the table is full (the socket then closes).
  Result<std::uint32_t> insert_device_socket(std::shared_ptr<DeviceSocket> socket);
  Result<std::shared_ptr<DeviceSocket>> find_device_socket(std::uint32_t id) const;
  // Takes the entry out and shuts a TCP stream down, which ends a read in progress.
  bool remove_device_socket(std::uint32_t id);

  bool allowed(const std::string& host) const;
  void allow(const std::string& host);

 private:
  mutable std::mutex sockets_mu_;
  std::map<std::uint32_t, std::shared_ptr<DeviceSocket>> sockets_;
  mutable std::mutex allowed_mu_;
  std::set<std::string> allowed_;
  std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace kl
