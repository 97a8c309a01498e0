/*
 * Gathers the account's settings from the build's constants, shell.json and the computer's name,
 * with an environment variable able to replace the website only in a test build.
 */
#include "account/settings.hpp"

#include <cstdlib>

#include "core/shell_commands.hpp"
#include "kl/build_config.hpp"

namespace kl {

bool loopback_site(std::string_view site) {
  constexpr std::string_view base = "http://127.0.0.1";
  if (!site.starts_with(base)) return false;
  std::string_view rest = site.substr(base.size());
  if (rest.empty()) return true;
  // A colon and one to five digits, so ":8080" passes; ":" alone, a trailing slash or a path does
  // not.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string website_base() {
  // Decided at compile time: other builds do not read the variable.
  if constexpr (build::test_build) {
    const char* test_site = std::getenv("KL_TEST_SITE");
    if (test_site && loopback_site(test_site)) return test_site;
  }
  return build::site_base;
}

std::string client_name(std::string_view display, std::string_view computer) {
  if (computer.empty()) return std::string(display);
  return std::string(display) + " (" + std::string(computer) + ")";
}

AccountSettings account_settings(const ShellConfig& cfg) {
  AccountSettings s;
  s.site = website_base();
  s.service = build::bundle_id;
  s.client_name = client_name(display_name(cfg), computer_name());
  s.token_prefix = build::token_prefix;
  s.version = build::version;
  // Sign-in is on unless shell.json says otherwise.
  s.enabled = cfg.account.value_or(true);
  return s;
}

}  // namespace kl
