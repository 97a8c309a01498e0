#pragma once
// Provider keys: their names, the secrets accepted, where they are kept, and the one
// window that may use them. A key never leaves the shell: no answer, error or log holds it.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kl {

// The credential store's service of provider keys: the bundle identifier followed by
// ".provider-keys", the same on every run, since stored keys are found by it.
std::string provider_key_service();

inline constexpr std::string_view openai_base_url = "https://api.openai.com/v1";
inline constexpr std::string_view anthropic_base_url = "https://api.anthropic.com";

// 1 to 64 bytes of A-Z, a-z, 0-9, ".", "_" and "-".
bool is_key_name(std::string_view name);
// 8 to 400 bytes with no blank, control character or Unicode white space.
bool is_api_secret(std::string_view secret);

// Suite mode on and the calling window the hub; one text for both failures.
Status require_studio_window(std::string_view window, bool suite_mode);

struct AskKeyEntry {
  std::string service;
  std::string account;
};
Result<AskKeyEntry> ask_key_entry(std::string_view name);

}  // namespace kl
