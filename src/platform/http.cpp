/*
 * Runs one HTTP exchange per call on a fresh libcurl handle and turns the result into a reply or
 * an error text. `HttpClient::send` keeps an `Exchange` on its stack, `set_up` gives libcurl its
 * address, and the header, body and progress callbacks fill it in while `curl_easy_perform`
 * blocks. A callback that stops the transfer first records the reason there, and `outcome` reads
 * those flags because libcurl's code alone does not tell the reasons apart. Exchanges share a
 * process-wide stop flag and a one-time libcurl initialisation. Helpers check request headers,
 * write JSON bytes and name status codes.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "platform/net/wait_place.hpp"

namespace kl::platform {

namespace {

// Takes an unsigned char because `std::isalnum` is undefined for negative values, which a plain
// char of 0x80 or above can be.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Process-wide: `send` reads it before starting, and `on_progress` polls it during each running
// exchange.
std::atomic<bool> transfers_stopped{false};

// Threads that race to their first `send` wait here until the one initialisation has finished, so
// no handle is made before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one `send` call, reached by the callbacks through libcurl's user pointer, so it
// must stay at one address until the transfer returns. `options` refers to the client's own copy,
// so the client must outlive the call as well.
struct Exchange {
  const HttpClientOptions& options;
  HttpReply reply;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // No byte count equals -1, so the first progress call always counts as movement and starts the
  // idle clock afresh.
  curl_off_t last_moved = -1;
  bool timed_out = false;
  bool too_slow = false;
  bool cancelled = false;
  // The stretch the pace floor is measured over: when it began, and the bytes moved by then.
  std::chrono::steady_clock::time_point stretch_start = last_progress;
  curl_off_t stretch_moved = 0;
  // The length the reply announced, once its headers are in: the body's room is taken
  // once rather than grown copy by copy.
  std::uint64_t expected_size = 0;
  CURL* handle = nullptr;
  bool prefixed = false;

  // The prefix goes in once the final headers are in: before the first body byte, or at
  // the end for a reply without a body.
  void add_prefix() {
    // Called for each body chunk and again from `outcome`; the flag keeps the prefix from going in
    // twice.
    if (prefixed) return;
    prefixed = true;
    if (!options.body_prefix) return;
    // The hook is promised the final status, which `outcome` would otherwise store only after the
    // transfer.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    reply.status = int(status);
    Bytes prefix = options.body_prefix(reply);
    // One allocation for prefix and body: a 9-byte prefix and an announced 5000 bytes reserve
    // 5009. The cap bounds the announced part, so a huge announced length cannot claim more room
    // than the body may fill.
    reply.body.reserve(prefix.size() + std::min<std::uint64_t>(expected_size, options.body_cap));
    reply.body.insert(reply.body.begin(), prefix.begin(), prefix.end());
    // The cap check and `content()` both subtract this, so prefix bytes never count as the reply's
    // own.
    reply.body_offset = prefix.size();
  }
};

// libcurl calls this once per header line, with no terminating zero. Any return other than `size *
// count` would abort the transfer, so lines that are not used still report their full length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A new status line (after 100 Continue, say) starts the reply's headers afresh.
  if (line.starts_with("HTTP/")) {
    ex.reply.headers.clear();
    ex.expected_size = 0;
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here, as is a line with an
  // empty name.
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // "Content-Length: 1234" is stored as "content-length" and "1234". Names are lowered here
  // because `HttpReply::header` compares exactly.
  ex.reply.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  if (ex.reply.headers.back().first == "content-length") {
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be one number that fits; "12, 12" or an overflowing value is not taken.
    // Only the early reservation depends on it, since the cap is enforced on the bytes that
    // arrive.
    if (error == std::errc() && end == value.data() + value.size()) ex.expected_size = n;
  }
  return size * count;
}

// Appends one chunk. Returning less than `n` makes libcurl end the transfer with a write error,
// which `outcome` recognises by `body_over_cap`.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Must come before the cap check, which relies on `body_offset` being settled.
  ex.add_prefix();
  auto& body = ex.reply.body;
  // Only the reply's bytes count. With a cap of 100, a 9-byte prefix and 89 bytes held, 80 are the
  // reply's: a chunk of 20 still fits, while one of 21 makes 101 and stops the transfer.
  if (body.size() - ex.reply.body_offset + n > ex.options.body_cap) {
    // Stop here: nothing past the cap is read, and what came is not kept.
    ex.reply.body_over_cap = true;
    // Swapping with an empty buffer gives the memory back, which `clear()` would not do.
    Bytes().swap(body);
    ex.reply.body_offset = 0;
    return 0;
  }
  // Reached with an empty body only when no prefix went in; otherwise `add_prefix` has made the
  // room already.
  if (body.empty() && ex.expected_size > 0)
    body.reserve(std::min<std::uint64_t>(ex.expected_size, ex.options.body_cap));
  body.insert(body.end(), data, data + n);
  return n;
}

// libcurl calls this regularly through the exchange, connecting included. A nonzero return aborts
// the transfer, and the flag set just before tells `outcome` why.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto& ex = *static_cast<Exchange*>(user);
  if (transfers_stopped.load() || (ex.options.cancelled && ex.options.cancelled())) {
    ex.cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Both directions are summed, so a long upload counts as movement while no reply byte has come.
  const curl_off_t moved = dlnow + ulnow;
  const auto& o = ex.options;
  // A whole-exchange bound no longer than the idle one ends a silent peer first, always.
  const bool idle_bound = o.total_timeout.count() == 0 || o.total_timeout > o.timeout;
  // With `timeout` at 60 s, a total of 300 s or none leaves the idle check on; a total of 30 s
  // turns it off and leaves the ending to libcurl's own timer.
  if (moved != ex.last_moved) {
    ex.last_moved = moved;
    ex.last_progress = now;
  } else if (idle_bound && now - ex.last_progress > o.timeout) {
    ex.timed_out = true;
    return 1;
  }
  // The average is taken over the time really elapsed, since calls do not land exactly on the
  // stretch's end. With a floor of 1000 bytes a second over 10 s, a call at 12 s needs 12000
  // bytes: 11000 ends the exchange.
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0 && now - ex.stretch_start >= o.low_speed_time) {
    const double seconds = std::chrono::duration<double>(now - ex.stretch_start).count();
    if (double(moved - ex.stretch_moved) < double(o.low_speed_bytes) * seconds) {
      ex.too_slow = true;
      return 1;
    }
    // Each stretch is judged alone, so a fast start cannot make up for a later crawl.
    ex.stretch_start = now;
    ex.stretch_moved = moved;
  }
  return 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// An empty POST or PUT still counts as having a body, so it goes out with a content length of 0.
// `set_up` and `request_headers` both depend on this answer and must agree.
bool sends_body(const HttpRequest& request, std::span<const std::uint8_t> body) {
  return request.method == "POST" || request.method == "PUT" || !body.empty();
}

// The handle's fixed rules, the exchange's callbacks and the request's method and body.
void set_up(CURL* h, const HttpClientOptions& options, const HttpRequest& request, std::span<const std::uint8_t> body,
            Exchange& ex, char* error_text) {
  // libcurl keeps the pointer and writes its message there, so the buffer must outlive the
  // transfer.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A URL of another scheme libcurl knows, such as file or ftp, is refused.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which does not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // A token-bearing request must not be carried to wherever a reply points.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name; `VERIFYPEER` checks only the chain of
  // trust.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options.timeout.count()));
  if (options.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options.total_timeout.count()));
  if (options.direct) {
    // An empty proxy turns off every proxy, the environment's too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  // Larger reads for large replies: the default 16 KiB costs a call per slice.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Refuses a reply whose announced length is over the cap before its body is read; `on_body`
  // catches those that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.body_cap));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Progress is off by default, and without it `on_progress` would not run: no cancelling, idle
  // bound or pace floor.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  if (request.method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method's name in the request line. PUT thus goes through the POST
    // machinery below, and a DELETE without a body goes out as a plain request under that name.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sends_body(request, body)) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets a body contain zero bytes; otherwise libcurl would measure it as a
      // C string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      // libcurl does not copy these bytes, so the caller's span must stay valid until the transfer
      // ends. An empty span may have a null pointer, which would make libcurl look to its read
      // callback for the body.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
  }
}

// The caller's headers in its order, then the lines that take away what libcurl would add.
HeaderList request_headers(const HttpClientOptions& options, const HttpRequest& request, bool with_body) {
  HeaderList list(nullptr, curl_slist_free_all);
  auto add = [&list](const std::string& line) {
    // The append returns the head of the list, normally the very pointer already held. Without the
    // release, `reset` would free the list it is about to keep.
    if (auto* grown = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(grown);
    }
  };
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "content-type") has_content_type = true;
    if (ascii_lower(name) == "accept") has_accept = true;
    // "Name;" is how libcurl is told to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No form type the caller did not ask for, and no wait for "100 Continue".
  if (with_body && !has_content_type) add("Content-Type:");
  // "Name:" with nothing after it takes away a header libcurl would add of its own.
  if (options.only_given_headers && !has_accept) add("Accept:");
  add("Expect:");
  return list;
}

// The reply, or what the caller is told instead, once the exchange has ended with `code`.
Result<HttpReply> outcome(CURL* h, CURLcode code, const HttpClientOptions& options, Exchange& ex,
                          const char* error_text) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    // Does nothing if a body chunk has already brought the prefix in; a reply without a body gets
    // it here.
    ex.add_prefix();
    ex.reply.status = int(status);
    return std::move(ex.reply);
  }
  ex.reply.status = int(status);
  // Comes before the failure cases because passing the cap is an answer, not an error: the caller
  // gets the status and headers with an empty body.
  if ((ex.reply.body_over_cap || code == CURLE_FILESIZE_EXCEEDED) && status > 0) {
    ex.reply.body_over_cap = true;
    Bytes().swap(ex.reply.body);
    ex.reply.body_offset = 0;
    return std::move(ex.reply);
  }
  // Time-outs and a pace below the floor end here too, with libcurl's text instead of the messages
  // below. Cancelling stays an error even with this option on.
  if (options.keep_status_on_body_failure && status > 0 && !ex.cancelled) {
    ex.reply.body_failed = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    Bytes().swap(ex.reply.body);
    return std::move(ex.reply);
  }
  // `on_progress` aborts with the same libcurl code whatever its reason, so the flags are asked
  // before the code.
  if (ex.cancelled) return fail("the request was cancelled");
  if (ex.too_slow)
    return fail("too slow: fewer than " + std::to_string(options.low_speed_bytes) + " bytes a second for " +
                std::to_string(options.low_speed_time.count()) + " ms");
  if (!ex.timed_out && code == CURLE_OPERATION_TIMEDOUT && options.total_timeout.count() > 0)
    return fail("timed out after " + std::to_string(options.total_timeout.count()) + " ms");
  if (ex.timed_out || code == CURLE_OPERATION_TIMEDOUT)
    return fail("timed out: nothing arrived for " + std::to_string(options.timeout.count()) + " ms");
  // libcurl may leave the buffer empty, and then its general text for the code stands in.
  return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
}

}  // namespace

// The match is exact, so a name with capitals finds nothing. The result points into this reply and
// is null when the header is absent.
const std::string* HttpReply::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return &value;
  return nullptr;
}

HttpRequest set_request_header(HttpRequest request, std::string_view name, std::string_view value) {
  // The first failure is kept, so a chain of calls can be checked once at its end, as `send` does.
  if (request.failed) return request;
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
    request.failed = "invalid HTTP header name";
    return request;
  }
  for (char c : value) {
    // Compared as unsigned, so UTF-8 bytes pass: 0xC3 as a signed char would be -61 and look like
    // a control character. CR and LF are refused, since they would end the line and begin another
    // header.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      request.failed = "invalid HTTP header value";
      return request;
    }
  }
  request.headers.emplace_back(std::string(name), std::string(value));
  return request;
}

void stop_http_transfers() { transfers_stopped = true; }
// The flag is polled, not remembered: an exchange that did not look at it between a stop and a
// resume simply carries on.
void resume_http_transfers() { transfers_stopped = false; }

Result<HttpReply> HttpClient::send(const HttpRequest& request, std::span<const std::uint8_t> body) const {
  // The refusals come first, so a request turned down here has not touched libcurl or the network.
  if (request.failed) return fail(*request.failed);
  if (transfers_stopped.load()) return fail("the request was cancelled");
  if (auto here = net::wait_allowed_here("an HTTP exchange"); !here) return fail(here.error());
  global_init();
  // A handle of its own for each call lets threads share one client, at the price of a new
  // connection every time.
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("the HTTP client could not start");
  CURL* h = easy.get();
  Exchange ex{options_, {}};
  ex.handle = h;
  // Zeroed so that an empty text reliably means libcurl wrote no message.
  char error_text[CURL_ERROR_SIZE] = {};
  set_up(h, options_, request, body, ex, error_text);
  HeaderList headers = request_headers(options_, request, sends_body(request, body));
  // libcurl uses the list without copying it, so `headers` has to live past the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode code = curl_easy_perform(h);
  return outcome(h, code, options_, ex, error_text);
}

Result<HttpReply> send_request_bytes(const HttpClient& client, const HttpRequest& request,
                                     std::span<const std::uint8_t> body) {
  return client.send(request, body);
}

// `dump()` throws on a string that is not valid UTF-8; the catch turns that into an error result.
Result<Bytes> json_payload_bytes(const nlohmann::json& value) {
  try {
    std::string text;
    text.reserve(128);
    text = value.dump();
    return Bytes(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("the JSON body could not be written: ") + e.what());
  }
}

std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A code missing from the table, such as 306, falls through to the text below rather than
  // failing.
  for (const auto& [code, phrase] : phrases)
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace kl::platform
