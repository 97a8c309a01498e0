#pragma once
// The printer-host gate: single HTTP requests from the hub's drivers to printers, CNC
// machines and lasers on the local network, with the machine's key put in by the shell.
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "machines/gate.hpp"
#include "platform/credentials.hpp"

namespace kl {

inline constexpr std::string_view machine_key_service = "Korvelin Studio machines";
// Beside each key, under the same account: the host and port the key goes to. The key's
// own entry stays as it always was, so a key stored before hosts were kept still reads.
inline constexpr std::string_view machine_home_service = "Korvelin Studio machine hosts";

// A machine's key in the credential store. Made only for a good id.
class MachineKey {
 public:
  // Reads, writes and deletes block on the session bus.
  platform::StoreResult<std::optional<std::string>> read() const;
  platform::StoreResult<Unit> write(std::string_view key) const;
  // The key and the host it is kept for.
  platform::StoreResult<bool> forget() const;
  // The host and port the key is kept for (`machine_home`), none until it is set for one
  // or first used.
  platform::StoreResult<std::optional<std::string>> home() const;
  // A key set for no host is kept for the host of its first use.
  platform::StoreResult<Unit> keep_for(std::optional<std::string_view> place) const;

 private:
  friend Result<MachineKey> machine_key(platform::CredentialStore& store, std::string_view id);
  MachineKey(platform::CredentialStore& store, std::string id) : store_(&store), id_(std::move(id)) {}
  platform::CredentialStore* store_;
  std::string id_;
};

// "bad machine id"; a store that cannot be asked: "credential store: …".
Result<MachineKey> machine_key(platform::CredentialStore& store, std::string_view id);
bool machine_key_text_ok(std::string_view key);
// A header value a page may send to a machine: no C0 or C1 control and no DEL.
bool header_value_ok(std::string_view value);

// Where a key is kept for: the host as typed, lower case, an address in its standard
// form, and always the port ("printer.local:80", "[fd00::5]:80").
std::string machine_home(const gate::Authority& authority);

// The host as typed (IPv6 back in brackets), ":port" unless the port is 80.
std::string machine_host_header(std::string_view host, std::uint16_t port);
// The path-prefix table.
bool machine_path_allowed(std::string_view path);

struct MachineCall {
  bool suite_mode = false;
  std::optional<std::string> method;   // x-kl-method
  std::optional<std::string> url;      // x-kl-url
  std::optional<std::string> machine;  // x-kl-machine
  std::optional<std::string> headers;  // x-kl-headers
  std::span<const std::uint8_t> body;  // body_bytes of the raw body; none: empty
  std::stop_token stop;                // the gate's stop, asked for at quit
};

// The framed answer or the gate's error text. Blocks on the resolver, the store and the network.
Result<Bytes> machine_request(const MachineCall& call, gate::Resolver& resolver, platform::CredentialStore& store);

}  // namespace kl
