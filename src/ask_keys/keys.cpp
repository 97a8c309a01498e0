/*
 * Checks key names and secrets by their bytes, and turns an accepted name into the service and
 * account pair of its stored entry. The functions share no state. The secret check decodes code
 * points itself, so the whole string must pass as UTF-8 before the first decode.
 */
#include "ask_keys/keys.hpp"

#include "base/labels.hpp"
#include "base/text.hpp"
#include "kl/build_config.hpp"

namespace kl {

std::string provider_key_service() { return std::string(build::bundle_id) + ".provider-keys"; }

bool is_key_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

namespace {

// The next code point of valid UTF-8 at `i`, which moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[k])); };
  char32_t c = byte(i);
  // The lead byte alone gives the length and no bound is checked, hence the need for valid input.
  // E2 80 89 gives n = 3, then 0x2, 0x80 and 0x2009, a thin space.
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_api_secret(std::string_view secret) {
  if (secret.size() < 8 || secret.size() > 400 || !valid_utf8(secret)) return false;
  for (std::size_t i = 0; i < secret.size();) {
    char32_t c = next_code_point(secret, i);
    // Below 0x21 covers the space and the C0 controls; 0x7F to 0x9F covers DEL and the C1
    // controls.
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return false;
  }
  return true;
}

Status require_studio_window(std::string_view window, bool suite_mode) {
  if (!suite_mode || window != hub_label) return fail("not_allowed: only Studio's own window");
  return ok_status();
}

Result<AskKeyEntry> ask_key_entry(std::string_view name) {
  if (!is_key_name(name)) return fail("bad key name");
  return AskKeyEntry{provider_key_service(), std::string(name)};
}

}  // namespace kl
