/*
 * Holds the protocol rows, the open sockets by id and the allowed hosts. Sockets and hosts have
 * separate mutexes, held only for the map or set work. A lookup hands out a shared pointer, so
 * network calls run without a lock and a removed socket lives until its last user lets go.
 */
#include "device_sockets/state.hpp"

namespace kl {

namespace {

constexpr ProtocolInfo protocols[] = {
    {DeviceProtocol::modbus, "modbus", true, 502, "Modbus TCP"},
    {DeviceProtocol::mqtt, "mqtt", true, 1883, "MQTT"},
    {DeviceProtocol::bacnet, "bacnet", false, 47808, "BACnet/IP"},
};

}  // namespace

const ProtocolInfo* find_protocol(std::string_view name) {
  for (const auto& p : protocols)
    if (p.name == name) return &p;
  return nullptr;
}

const ProtocolInfo& protocol_info(DeviceProtocol protocol) {
  for (const auto& p : protocols)
    if (p.protocol == protocol) return p;
  // Reached only for a value that has no row above.
  return protocols[0];
}

Result<std::uint32_t> DeviceSocketTable::insert_device_socket(std::shared_ptr<DeviceSocket> socket) {
  std::lock_guard lock(sockets_mu_);
  if (sockets_.size() >= max_sockets) return fail("at most 8 device connections at a time: close one first");
  // Ids start at 1, and a refused insert uses none up.
  std::uint32_t id = next_id_.fetch_add(1) + 1;
  sockets_.emplace(id, std::move(socket));
  return id;
}

Result<std::shared_ptr<DeviceSocket>> DeviceSocketTable::find_device_socket(std::uint32_t id) const {
  std::lock_guard lock(sockets_mu_);
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return fail(std::string(no_such_socket));
  return it->second;
}

bool DeviceSocketTable::remove_device_socket(std::uint32_t id) {
  // Keeps the socket alive past the locked block, so the shutdown, and a close if this is the last
  // holder, happen without the mutex.
  std::shared_ptr<DeviceSocket> gone;
  {
    std::lock_guard lock(sockets_mu_);
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return false;
    gone = std::move(it->second);
    sockets_.erase(it);
  }
  if (gone->tcp()) gone->socket.shutdown_both();
  return true;
}

bool DeviceSocketTable::allowed(const std::string& host) const {
  std::lock_guard lock(allowed_mu_);
  return allowed_.count(host) > 0;
}

void DeviceSocketTable::allow(const std::string& host) {
  std::lock_guard lock(allowed_mu_);
  if (allowed_.size() < max_allowed) allowed_.insert(host);
}

}  // namespace kl
