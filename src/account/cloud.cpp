/*
 * Sends a page's request on to the website with the stored token attached and gives the reply back
 * as one frame of bytes. cloud_request checks the path against the allow-list, reads the token,
 * sends, and looks for a revocation in a 401 before it returns. A hook builds the frame's head
 * while the reply arrives, so the returned body already starts with it. The account's generation
 * is read before the token, which ties a revocation notice to the sign-in that stood when the
 * request began. Failures come back as error text, but an HTTP error status comes back as a frame
 * like a success.
 */
#include "account/cloud.hpp"

#include <array>
#include <cstring>

#include "account/website.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace kl {

namespace {

// Codes in a 401's body that end the stored sign-in. A 401 with another code, or with none, leaves
// the token stored and just goes to the page.
constexpr std::array<std::string_view, 4> revocation_codes{"token_revoked", "token_expired", "invalid_token",
                                                           "account_inactive"};
// In byte order of the names: the header JSON is written in this order.
constexpr std::array<std::string_view, 4> page_headers{"content-type", "retry-after", "x-korvelin-sha256",
                                                       "x-korvelin-version"};

// The prefix joined with one word is one allowed path. Unused slots stay empty and listed skips
// them: an empty word would otherwise allow the bare prefix.
struct WordTable {
  std::string_view prefix;
  std::array<std::string_view, 4> words;
};
constexpr WordTable word_tables[] = {
    {"/api/v1/live/", {"check", "rooms", "end", "assertion"}},
    {"/api/v1/connect/studio/", {"session", "settings", {}, {}}},
    {"/api/v1/team/", {"comments", "notifications", "model", "lines"}},
};
constexpr std::string_view fixed_entries[] = {"/api/v1/me", "/api/v1/me/avatar", "/api/v1/account/addons",
                                              "/api/v1/account/addons/merge"};
// Whatever follows this prefix is listed, unlike the tables, where a path has to end or go on with
// a query after the entry. The character checks in cloud_path_allowed still apply to the rest.
constexpr std::string_view sync_prefix = "/api/v1/sync/";

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

bool listed(std::string_view path) {
  if (path.starts_with(sync_prefix)) return true;
  for (auto entry : fixed_entries)
    if (api_path_matches(path, entry)) return true;
  // A matching prefix without a matching word does not refuse the path by itself: the loop goes on
  // and the package form is tried last.
  for (const auto& table : word_tables) {
    if (!path.starts_with(table.prefix)) continue;
    for (auto word : table.words)
      if (!word.empty() && api_path_matches(path, std::string(table.prefix) + std::string(word))) return true;
  }
  return is_addon_package_path(path);
}

// High byte first, so status 401 (0x0191) is written as 0x01, 0x91. The caller provides the two
// bytes of room.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = std::uint8_t(v >> 8);
  at[1] = std::uint8_t(v);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0: a length of 300 becomes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(v >> (24 - 8 * i));
}

}  // namespace

bool api_path_matches(std::string_view path, std::string_view entry) {
  if (!path.starts_with(entry)) return false;
  // For the entry "/api/v1/me", "/api/v1/me?x=1" matches and "/api/v1/me/avatar" does not.
  // Comparing the sizes first keeps the index within the path.
  return path.size() == entry.size() || path[entry.size()] == '?';
}

bool is_addon_package_path(std::string_view path) {
  constexpr std::string_view prefix = "/addons/package/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // Exactly one slash may follow the prefix, as in "/addons/package/ab/1.0.0": an id, then a
  // version.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return false;
  std::string_view id = rest.substr(0, slash), version = rest.substr(slash + 1);
  // Plain ASCII ranges rather than the <cctype> calls, whose answer depends on the locale and
  // which may not be given a negative char.
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [&](char c) { return lower(c) || (c >= 'A' && c <= 'Z'); };
  if (id.size() < 2 || id.size() > 64 || !lower(id[0])) return false;
  for (char c : id)
    if (!lower(c) && !digit(c) && c != '-' && c != '.') return false;
  if (version.size() < 5 || version.size() > 61 || !digit(version[0])) return false;
  // '?' is not in this set, so a package path takes no query, unlike the entries matched by
  // api_path_matches.
  for (char c : version)
    if (!letter(c) && !digit(c) && c != '.' && c != '+' && c != '-') return false;
  return true;
}

bool cloud_path_allowed(std::string_view path) {
  if (path.empty() || !listed(path)) return false;
  // These are searched for in the whole path, query included, so "?q=a..b" is refused too.
  if (path.find("..") != std::string_view::npos || path.find('#') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return false;
  // Folded so that "%2E" and "%2e" are both found. Only this search uses the copy; the request
  // keeps the path's own case.
  const std::string folded = ascii_lower(path);
  for (std::string_view escape : {"%2e", "%2f", "%5c"})
    if (folded.find(escape) != std::string::npos) return false;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    // The lower bound is 33, not 32: a space is refused along with control bytes, so no line break
    // gets into the request's URL.
    if (b < 33 || b > 126) return false;
  }
  return true;
}

std::optional<std::string> revocation_code(std::span<const std::uint8_t> body) {
  auto parsed = parse_json_within(body, {revocation_body_max, answer_max_depth});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto it = j.find("code");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string frame_header_json(const platform::HttpReply& reply) {
  std::string out;
  out.reserve(128);
  out += '{';
  for (auto name : page_headers) {
    const std::string* value = reply.header(name);
    // A header that is missing or holds other bytes is left out altogether, so the page finds no
    // key rather than an empty value.
    if (!value || !visible_ascii(*value)) continue;
    // A size of 1 means only the brace is there. The loop's position could not decide this,
    // because earlier names may have been skipped; with none kept the result is "{}".
    if (out.size() > 1) out += ',';
    out += Json(std::string(name)).dump() + ':' + Json(*value).dump();
  }
  out += '}';
  return out;
}

Bytes frame_head(const platform::HttpReply& head, std::uint64_t body_size) {
  const std::string headers = frame_header_json(head);
  Bytes frame;
  // Room for the body is set aside before the head is written, so that framed_reply can append it
  // without another allocation. With status 200 and no headers the head is eight bytes: 0, 200, 0,
  // 0, 0, 2, then "{}".
  frame.reserve(6 + headers.size() + body_size);
  frame.resize(6 + headers.size());
  put_u16(frame.data(), std::uint16_t(head.status));
  put_u32(frame.data() + 2, std::uint32_t(headers.size()));
  std::memcpy(frame.data() + 6, headers.data(), headers.size());
  return frame;
}

Bytes framed_reply(const platform::HttpReply& reply) {
  const auto body = reply.content();
  Bytes frame = frame_head(reply, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Result<Bytes> cloud_request(Account& account, const CloudCall& call) {
  if (!account.enabled()) return fail("off: this build has no sign-in");
  std::string method = call.method.value_or("GET");
  // Upper case first, so that "post" meets the comparisons below. Methods other than GET and POST
  // are refused there, before a request is sent.
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (!call.path) return fail("missing path");
  if (!cloud_path_allowed(*call.path)) return fail("not_allowed: only the sync API");
  // A sign-in or sign-out while the request is out says what stands when it comes back.
  const std::uint64_t g = account.generation();
  // Kept beyond the request itself: after a 401 it is compared with the token stored by then.
  auto token = read_token(account);
  if (!token) return fail("signed_out: sign in to " + account.host() + " first");

  platform::HttpRequest request;
  request.method = method;
  request.url = account.settings().site + *call.path;
  request = platform::set_request_header(std::move(request), "Authorization", "Bearer " + *token);
  // The frame's head goes in front of the body as it arrives: a large reply is framed
  // without a second copy.
  auto options = account.site_agent(cloud_reply_cap).options();
  // A size of 0 only means that no room is set aside. The frame carries no body length, so the
  // head is complete without it.
  options.body_prefix = [](const platform::HttpReply& head) { return frame_head(head, 0); };
  const platform::HttpClient client(std::move(options));
  Result<platform::HttpReply> reply = fail("");
  if (method == "POST") {
    request = platform::set_request_header(std::move(request), "Content-Type",
                                           call.content_type.value_or("application/octet-stream"));
    reply = platform::send_request_bytes(client, request, call.body);
  } else if (method == "GET") {
    reply = client.send(request);
  } else {
    return fail("only GET and POST");
  }
  if (!reply) return fail("network: " + reply.error());
  if (reply->body_over_cap)
    return fail("network: the reply is larger than " + std::to_string(cloud_reply_cap) + " bytes");

  if (reply->status == 401) {
    auto code = revocation_code(reply->content());
    // Only the token this request carried is revoked: one a newer sign-in stored stays.
    if (code && std::find(revocation_codes.begin(), revocation_codes.end(), *code) != revocation_codes.end() &&
        read_token(account) == token) {
      forget_token(account);
      AccountStatus s;
      s.state = "signed_out";
      s.reason = "revoked";
      s.message = "This computer was signed out on " + account.host() +
                  ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
      account.notify_for(g, std::move(s));
    }
  }
  // A 401 is returned here as well, after its revocation is handled, so the page sees the status
  // itself.
  return std::move(reply->body);
}

}  // namespace kl
