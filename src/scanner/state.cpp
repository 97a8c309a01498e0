/*
 * Guards the browser handle and the scanner table with separate locks, so a lookup does not wait
 * while the browser is being made; find() hands out a copy that a later replace() can't change.
 */
#include "scanner/state.hpp"

namespace kl {

Result<std::shared_ptr<mdns::Mdns>> ScannerRegistry::browser() {
  std::lock_guard g(browser_m_);
  if (!browser_) {
    auto made = make_browser_();
    if (!made) return fail(made.error());
    browser_ = std::move(*made);
  }
  return browser_;
}

void ScannerRegistry::replace(ScannerMap found) {
  std::lock_guard g(map_m_);
  map_ = std::move(found);
}

std::optional<ScannerEntry> ScannerRegistry::find(const std::string& id) const {
  std::lock_guard g(map_m_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kl
