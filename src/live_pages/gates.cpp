/*
 * Decides from a window's label whether it may use live sessions, and reads the view header of a
 * call.
 */
#include "live_pages/gates.hpp"

#include "base/labels.hpp"
#include "base/text.hpp"

namespace kl {

Result<std::string> live_window_gate(bool suite, std::string_view label, bool hub_allowed) {
  if (!suite) return fail("off: not the suite");
  if (starts_with(label, "app-") || (hub_allowed && label == hub_label)) return std::string(label);
  return fail("not_allowed: app windows only");
}

std::optional<std::string> live_view_header(const Headers& headers) {
  const std::string* value = headers.find("x-kl-view");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // An empty header comes back as an empty string, distinct from the nullopt of a missing or
  // refused one.
  return *value;
}

}  // namespace kl
