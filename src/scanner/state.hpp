#pragma once
// The scanners module's state: its handle on the program's mDNS responder, taken by the
// first browse and kept, and the scanners the last browse found, by id. Each behind its own
// lock, neither held while a browse waits or a request runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/mdns/mdns.hpp"
#include "platform/net/address.hpp"

namespace kl {

struct ScannerEntry {
  net::IpAddress address;
  std::uint16_t port = 0;
  std::string rs;  // the eSCL root, without slashes at either end
};

using ScannerMap = std::map<std::string, ScannerEntry>;

class ScannerRegistry {
 public:
  using MakeBrowser = std::function<Result<std::shared_ptr<mdns::Mdns>>()>;
  explicit ScannerRegistry(MakeBrowser make_browser) : make_browser_(std::move(make_browser)) {}

  // The browser, made now when this is the first browse; a failure is tried again next time.
  Result<std::shared_ptr<mdns::Mdns>> browser();
  void replace(ScannerMap found);
  std::optional<ScannerEntry> find(const std::string& id) const;

 private:
  MakeBrowser make_browser_;
  std::mutex browser_m_;
  std::shared_ptr<mdns::Mdns> browser_;
  mutable std::mutex map_m_;
  ScannerMap map_;
};

}  // namespace kl
