#pragma once
// The shell's one HTTP client (libcurl): one exchange per call, any status an answer,
// redirects never followed, TLS always verified, the reply body capped as it arrives.
// Safe to use from any thread; it blocks, so it belongs on the blocking pool.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace kl::platform {

// A request being prepared. A header that HTTP does not accept puts it into a failed
// state that carries the reason; such a request is never sent.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::optional<std::string> failed;
};

struct HttpReply {
  int status = 0;
  // Reply headers with lower-case names, in the order received (a name may repeat).
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  // The body passed the client's cap: the transfer stopped there and `body` holds none of it.
  bool body_over_cap = false;
  // Where the reply's own bytes begin in `body`: after the client's `body_prefix`.
  std::size_t body_offset = 0;
  // The body's transfer failed after the head (see `keep_status_on_body_failure`).
  std::optional<std::string> body_failed;

  std::span<const std::uint8_t> content() const { return std::span(body).subspan(std::min(body_offset, body.size())); }

  // The first value of a header by its lower-case name.
  const std::string* header(std::string_view lower_name) const;
};

struct HttpClientOptions {
  std::string user_agent;
  // Bounds connecting, and each stretch of the exchange in which no byte moves; a large
  // reply that keeps flowing is not cut off.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::uint64_t body_cap = 10 * 1024 * 1024;
  // Checked while the exchange runs, at least about once a second even while nothing moves:
  // true ends it as a failure. The stop hook of every wait on an outside party.
  std::function<bool()> cancelled;
  // Given the final status and headers, the bytes to put in front of the body in the same
  // buffer (a frame's head, say), so that a large reply is not copied again to frame it.
  std::function<Bytes(const HttpReply& head)> body_prefix;
  // When set, bounds the whole exchange, however steadily it flows. Not above `timeout`, it
  // is the only time bound, so a silent peer always gets the same failure text.
  std::chrono::milliseconds total_timeout{0};
  // Straight to the URL's host: no proxy, whatever the environment names (a gate has
  // checked that one address and no other may be reached).
  bool direct = false;
  // A failure after the reply's head gives the reply, status kept and body empty, with
  // `body_failed` saying why, rather than an error.
  bool keep_status_on_body_failure = false;
  // Only the request's own headers (beside the user agent and what the body needs): no
  // "Accept: */*" of libcurl's, for a gate whose header list is exactly what it was given.
  bool only_given_headers = false;
  // A floor on the pace, for a large body whose whole bound must be long: when a stretch of
  // `low_speed_time` moves fewer than `low_speed_bytes` a second on average, the exchange
  // ends as a failure. Off while either is 0.
  std::uint64_t low_speed_bytes = 0;
  std::chrono::milliseconds low_speed_time{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  // The reply, whatever its status, or the transport failure's description (name lookup,
  // connection, TLS, time-out, cancelled, a failed request).
  Result<HttpReply> send(const HttpRequest& request, std::span<const std::uint8_t> body = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The shell is quitting: every exchange under way ends as cancelled within about a second
// (libcurl reports progress at least that often, even while nothing moves), and none starts
// after. It never waits for a peer to answer.
void stop_http_transfers();
// Exchanges may run again after a stop (tests, which stop many times in one process).
void resume_http_transfers();

// Adds a header unless the request has failed; a name that is not an HTTP token, or a
// value with a control character other than tab, fails it.
HttpRequest set_request_header(HttpRequest request, std::string_view name, std::string_view value);

// Sends `request` with `body` as its body (its length as the content length).
Result<HttpReply> send_request_bytes(const HttpClient& client, const HttpRequest& request,
                                     std::span<const std::uint8_t> body);

// The compact JSON text of a value, or the writer's failure (text that is not UTF-8).
Result<Bytes> json_payload_bytes(const nlohmann::json& value);

// "401 Unauthorized"; a status without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

}  // namespace kl::platform
