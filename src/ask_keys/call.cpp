/*
 * Sends one POST to a provider for a page and turns each outcome into the same three-field reply.
 * The checks run in a fixed order, window, address, path, then key, and the first that does not
 * hold returns its error word with status 0 before a client is made. The stored key is thus read
 * only once the address has passed, and it joins the request after the page's own headers.
 */
#include "ask_keys/call.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "ask_keys/keys.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "kl/build_config.hpp"
#include "platform/http.hpp"

namespace kl {

namespace {

nlohmann::ordered_json reply(int status, nlohmann::json json, std::optional<std::string_view> error) {
  nlohmann::ordered_json r;
  r["status"] = status;
  r["json"] = std::move(json);
  r["error"] = error ? nlohmann::ordered_json(std::string(*error)) : nlohmann::ordered_json(nullptr);
  return r;
}

// Status 0 says that no answer was received; a body over the cap or cut short passes the
// provider's real status instead.
nlohmann::ordered_json failed(std::string_view error, int status = 0) { return reply(status, nullptr, error); }

// From a real parse, not from the text before the first "/" or ":": "127.0.0.1@host" and
// "127.example.com" name other machines.
bool is_local_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<std::string> base_address(const AskCall& call) {
  if (call.base_url.empty()) {
    if (call.provider == "openai") return std::string(openai_base_url);
    if (call.provider == "anthropic") return std::string(anthropic_base_url);
    return std::nullopt;
  }
  std::string base = call.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A refused name, a store that fails and a missing entry all come back as no key; the caller
// cannot tell them apart.
std::optional<std::string> stored_key(const AskCall& call, platform::CredentialStore& store) {
  auto entry = ask_key_entry(call.key_name);
  if (!entry) return std::nullopt;
  auto key = store.get(entry->service, entry->account);
  if (!key || !*key) return std::nullopt;
  return **key;
}

bool dropped_header(std::string_view given) {
  const std::string name = ascii_lower(given);
  return name == "x-api-key" || name == "authorization" || name == "host" || name == "cookie";
}

}  // namespace

nlohmann::ordered_json call_provider(const AskCall& call, std::string_view window, bool suite_mode,
                                     platform::CredentialStore& store, std::stop_token stop) {
  if (!require_studio_window(window, suite_mode)) return failed("not_allowed");
  auto base = base_address(call);
  if (!base) return failed("no_address");
  auto parsed = parse_url(*base);
  const bool local = parsed && !parsed->has_userinfo && is_local_host(parsed->host);
  const bool secure = starts_with(*base, "https://") || (starts_with(*base, "http://") && local);
  if (!parsed || parsed->has_userinfo || !secure) return failed("insecure_address");
  const auto& path = call.request.path;
  // The path is appended to the checked address as text, so without the leading slash
  // ".example.com/x" would extend the host name and send the key elsewhere.
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return failed("bad_request");
  auto key = stored_key(call, store);
  // A compatible server on this computer may run without a key; the request then carries no key
  // header.
  if (!key && !(call.provider == "compatible" && local)) return failed("no_key");

  platform::HttpClientOptions options;
  options.user_agent = std::string("Korvelin-Studio/") + build::version;
  options.timeout = ask_call_timeout;
  options.total_timeout = ask_call_timeout;  // the whole call, however slowly it trickles
  options.cancelled = [stop = std::move(stop)] { return stop.stop_requested(); };
  options.body_cap = ask_reply_max_bytes;
  options.direct = local;
  options.keep_status_on_body_failure = true;
  platform::HttpClient client(std::move(options));
  platform::HttpRequest request;
  request.method = "POST";
  request.url = *base + path;
  for (const auto& [name, value] : call.request.headers)
    if (!dropped_header(name)) request = platform::set_request_header(std::move(request), name, value);
  if (key && call.provider == "anthropic")
    request = platform::set_request_header(std::move(request), "x-api-key", *key);
  else if (key)
    request = platform::set_request_header(std::move(request), "authorization", "Bearer " + *key);
  request = platform::set_request_header(std::move(request), "content-type", "application/json; charset=utf-8");
  // Invalid UTF-8 in the body is replaced, since the default handler would throw here.
  const std::string body = call.request.body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

  auto sent = client.send(request, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!sent) return failed("unreachable");
  // The head came: a body that was cut short or too long is one the page cannot have.
  if (sent->body_over_cap || sent->body_failed) return failed("too_large", sent->status);
  auto json = parse_json_within(sent->body, {ask_reply_max_bytes, ask_reply_max_depth});
  // A provider's refusal is no error here: a 401 keeps its status and JSON with `error` null. An
  // answer that is not JSON gives `json` null in the same way.
  return reply(sent->status, json ? std::move(*json) : nlohmann::json(nullptr), std::nullopt);
}

}  // namespace kl
