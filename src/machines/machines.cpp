/*
 * Sends a page's HTTP request to a machine on the local network, filling in a stored key that the
 * page can name but not read. machine_request checks the call step by step, resolves the host once
 * and leaves the exchange to the gate. A MachineKey stands for two store entries under one id: the
 * key, and the host it is kept for. The first request that uses a key with no host binds it to the
 * request's host; later ones must match. The claims mutex makes that check and its write one step.
 */
#include "machines/machines.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace kl {

namespace {

// Compared with starts_with, so an entry without a closing slash also admits longer names:
// "/api/files/local" passes "/api/files/local/a.gcode" and "/api/files/local?x=1" alike.
constexpr std::string_view path_prefixes[] = {
    "/api/version",         "/api/files/local", "/api/v1/files/usb/",    "/server/info",
    "/server/files/upload", "/machine/status",  "/machine/file/gcodes/",
};
constexpr std::string_view allowed_headers[] = {"content-type", "x-api-key", "print-after-upload", "overwrite",
                                                "accept"};
// Replaced only where it is a header's whole value; "Bearer {{key}}" would go out as written.
constexpr std::string_view key_placeholder = "{{key}}";
// 256 * 1024 * 1024; a body of exactly this size still passes.
constexpr std::uint64_t body_limit = 268435456;
constexpr std::string_view elsewhere = "not_allowed: that machine's key goes only to its own host";

// Two first uses of one key at once must not both find it free and send it to two hosts.
std::mutex claims;

// The path still carries its query, so these rules bind both: a ".." or "#" after the "?" is
// refused too, as are blanks and bytes outside ASCII.
bool path_rules_pass(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (c == '#' || c == '\\' || b < 0x21 || b > 0x7e) return false;
  }
  return machine_path_allowed(path);
}

// The key may go to `home`: it is kept for that host, or for none yet and from now on for
// this one. Decided, and written, before the request leaves.
Status claim_key_for(const MachineKey& entry, const std::string& home) {
  // Held from the read to the write: a second caller then finds the first one's host and is
  // compared with it.
  std::lock_guard lock(claims);
  auto kept = entry.home();
  if (!kept) return fail(platform::credential_store_error(kept.error()));
  if (kept->has_value()) {
    // A plain text comparison, which works because both sides come from machine_home and so share
    // one spelling.
    if (**kept != home) return fail(std::string(elsewhere));
    return ok_status();
  }
  auto written = entry.keep_for(home);
  if (!written) return fail(platform::credential_store_error(written.error()));
  return ok_status();
}

bool machine_id_ok(std::string_view id) {
  if (id.size() < 3 || id.size() > 41 || id.front() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// C1 controls are U+0080..U+009F, two bytes in UTF-8: C2 80..C2 9F.
bool header_value_ok(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // Only the pair is refused: C2 85 fails, while C2 A0 and the C3 A9 of "é" pass.
    if (b == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9f) return false;
  }
  return true;
}

platform::StoreResult<std::optional<std::string>> MachineKey::read() const {
  return store_->get(machine_key_service, id_);
}

platform::StoreResult<Unit> MachineKey::write(std::string_view key) const {
  return store_->set(machine_key_service, id_, key, "Korvelin Studio machine " + id_);
}

platform::StoreResult<bool> MachineKey::forget() const {
  // The key goes first. If that fails the host stays, so a key still in the store remains bound to
  // its machine.
  auto removed = store_->remove(machine_key_service, id_);
  // A host left behind would only hold a later key to the same machine; the key is gone.
  if (removed) (void)store_->remove(machine_home_service, id_);
  return removed;
}

platform::StoreResult<std::optional<std::string>> MachineKey::home() const {
  return store_->get(machine_home_service, id_);
}

// No place means removing the record, which leaves the key free for the next claim_key_for to
// bind.
platform::StoreResult<Unit> MachineKey::keep_for(std::optional<std::string_view> place) const {
  if (place) return store_->set(machine_home_service, id_, *place, "Korvelin Studio machine " + id_ + " host");
  auto removed = store_->remove(machine_home_service, id_);
  if (!removed) return removed.error();
  return Unit{};
}

Result<MachineKey> machine_key(platform::CredentialStore& store, std::string_view id) {
  if (!machine_id_ok(id)) return fail("bad machine id");
  return MachineKey(store, std::string(id));
}

// Printable ASCII without the blank, 1 to 200 characters. This is narrower than header_value_ok,
// so a key accepted here also passes the header check in machine_request.
bool machine_key_text_ok(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  for (char c : key)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// One spelling per host, with the port always written: "Printer.local" on port 80 gives
// "printer.local:80". Nothing is resolved, so a key bound under a name is refused for the same
// machine's numeric address.
std::string machine_home(const gate::Authority& authority) {
  std::string host = ascii_lower(authority.host);
  if (auto ip = net::IpAddress::parse(host)) host = ip->is_v4() ? ip->text() : "[" + ip->text() + "]";
  return host + ":" + std::to_string(authority.port);
}

// A colon marks an IPv6 literal, since parse_authority took its brackets off: "fe80::1" with 8080
// gives "[fe80::1]:8080". Port 80 is left out, unlike in machine_home.
std::string machine_host_header(std::string_view host, std::uint16_t port) {
  std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  if (port != 80) out += ":" + std::to_string(port);
  return out;
}

bool machine_path_allowed(std::string_view path) {
  for (auto prefix : path_prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

Result<Bytes> machine_request(const MachineCall& call, gate::Resolver& resolver, platform::CredentialStore& store) {
  if (auto s = gate::require_suite(call.suite_mode); !s) return fail(s.error());
  std::string method = call.method.value_or("GET");
  // Upper case before the comparison: "post" is accepted, and gate_exchange later tests for the
  // exact text "GET".
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (method != "GET" && method != "POST" && method != "PUT") return fail("not_allowed: GET, POST and PUT only");
  if (!call.url) return fail("missing url");
  auto url = gate::parse_gate_url(*call.url);
  if (!url) return fail(url.error());
  if (!path_rules_pass(url->path)) return fail("not_allowed: that is not a machine upload path");
  // The exchange goes to this very address, so a name that resolves differently a moment later
  // cannot lead past the LAN rule. The name itself survives in the Host header.
  auto to = gate::lan_address(resolver, url->authority);
  if (!to) return fail(to.error());

  // The map sorts names by byte, so headers leave in that order after Host, not in the page's.
  // "Accept" and "accept" are two entries, and both are sent.
  std::map<std::string, nlohmann::json> page_headers;
  if (call.headers) {
    auto parsed = parse_json_within(*call.headers, page_header_bounds);
    if (!parsed || !parsed->is_object()) return fail("bad headers");
    for (auto& [name, value] : parsed->items()) page_headers[name] = value;
  }
  if (call.body.size() > body_limit) return fail("size: over 256 MB");
  // An absent machine becomes an empty id, which matters only when a header holds the placeholder:
  // machine_key then answers "bad machine id".
  const std::string machine = call.machine.value_or("");

  gate::GateRequest request;
  request.method = method;
  request.to = *to;
  request.path = url->path;
  request.timeout = std::chrono::seconds(60);
  request.headers.emplace_back("Host", machine_host_header(url->authority.host, url->authority.port));
  std::optional<MachineKey> keyed;
  for (const auto& [name, value] : page_headers) {
    const std::string lowered = ascii_lower(name);
    // Host is not on the list, so a page cannot replace the one set above.
    if (std::find(std::begin(allowed_headers), std::end(allowed_headers), lowered) == std::end(allowed_headers))
      return fail("not_allowed: header " + name);
    if (!value.is_string()) return fail("bad header value");
    std::string text = value.get<std::string>();
    if (text == key_placeholder) {
      auto entry = machine_key(store, machine);
      if (!entry) return fail(entry.error());
      auto key = entry->read();
      // No key to put in: the machine answers for itself, the page learns nothing of the store.
      if (!key || !key->has_value()) continue;
      text = std::move(**key);
      keyed = *entry;
      // The page never reads the key, not even as the machine echoes it.
      request.withheld = text;
    }
    // Runs after the placeholder is replaced, so a key from the store is held to the same rule as
    // the page's own text.
    if (!header_value_ok(text)) return fail("bad header value");
    request.headers.emplace_back(name, std::move(text));
  }
  // The page names the machine and the URL apart: the key goes only where it belongs.
  if (keyed)
    if (auto s = claim_key_for(*keyed, machine_home(url->authority)); !s) return fail(s.error());
  // Borrowed, not copied: the caller's bytes must stay in place until gate_exchange returns. For
  // GET the exchange leaves the body out.
  request.body = call.body;
  request.stop = call.stop;
  return gate::gate_exchange(request);
}

}  // namespace kl
