#pragma once
// Finding eSCL scanners and carrying one request to a scanner that a browse found: the
// page names a scanner by id and a path under its root, never a host.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/mdns/mdns.hpp"
#include "scanner/state.hpp"

namespace kl {

inline constexpr std::string_view scanner_service_type = "_uscan._tcp.local.";

// The private ranges with loopback, an IPv4-mapped address judged as IPv4.
bool is_private_addr(const net::IpAddress& ip);

// The next address from `it` on that passes `is_private_addr`, or `end`.
template <class It>
It next_private_addr(It it, It end) {
  while (it != end && !is_private_addr(*it)) ++it;
  return it;
}

// Every byte an ASCII letter or digit, "/", "_", "." or "-".
bool scanner_path_chars(std::string_view text);

// The browse window: absent 2500 ms, else held within 200 to 8000 ms.
std::chrono::milliseconds scanner_browse_window(std::optional<std::uint64_t> ms);

// The scanners of one browse, in the order they were resolved; past `max_scanners` the
// rest are left out, so a stranger that announces names without end within one browse
// window grows neither the answer nor the table.
class ScannerList {
 public:
  static constexpr std::size_t max_scanners = 64;
  // A resolved service of the scanner type: listed unless a rule leaves it out.
  void add(const mdns::ResolvedService& service);
  const nlohmann::ordered_json& answer() const { return answer_; }
  ScannerMap& found() { return found_; }

 private:
  nlohmann::ordered_json answer_ = nlohmann::ordered_json::array();
  ScannerMap found_;
};

struct ScannerRequest {
  std::string id, method, path;
  std::optional<std::string> body;
  std::stop_token stop;  // asked for at quit: the request ends as cancelled
};

// The framed reply of the scanner, or the error text. Blocks on the network.
Result<Bytes> scanner_request(const ScannerRegistry& registry, const ScannerRequest& request);

}  // namespace kl
