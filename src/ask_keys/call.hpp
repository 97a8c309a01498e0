#pragma once
// A provider call: the page's request with the person's key added on this side, sent to
// the provider, and the status and JSON answer handed back.
#include <chrono>
#include <map>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/credentials.hpp"

namespace kl {

struct AskRequest {
  std::string path;
  std::map<std::string, std::string> headers;
  nlohmann::json body;
};

struct AskCall {
  std::string provider;
  std::string base_url;
  std::string key_name;
  AskRequest request;
};

inline constexpr std::uint64_t ask_reply_max_bytes = 4 * 1024 * 1024;
// A provider's answer reaches the page whole; the arguments a model gives a tool are JSON
// of its own making and may nest well past the answer's own few levels. Deeper counts as
// no JSON.
inline constexpr int ask_reply_max_depth = 256;
inline constexpr std::chrono::milliseconds ask_call_timeout = std::chrono::seconds(120);

// The `AskReply`: `status`, `json`, `error`, in that order.
// `stop`, asked for at quit, ends the wait on the provider: "unreachable".
nlohmann::ordered_json call_provider(const AskCall& call, std::string_view window, bool suite_mode,
                                     platform::CredentialStore& store, std::stop_token stop);

}  // namespace kl
