/*
 * Turns mDNS announcements into a bounded list of scanners, and later sends single HTTP requests
 * to them. ScannerList::add cleans what a service says about itself (root path, address, id, name)
 * and files it twice, as JSON for the page and as an entry for the registry. scanner_request looks
 * the id up in that registry, so the host, port and root come from the stored announcement and the
 * page supplies just the id, method, path and body. The reply comes back as one frame with a small
 * head before the body.
 */
#include "scanner/scanner.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "machines/gate.hpp"
#include "platform/http.hpp"

namespace kl {
namespace {

constexpr std::size_t root_limit = 64;
constexpr std::size_t id_limit = 100;
constexpr std::size_t name_limit = 120;
constexpr std::size_t path_limit = 512;
constexpr std::size_t body_limit = 65536;
constexpr std::uint64_t answer_limit = 268435456;
constexpr std::size_t header_limit = 500;
constexpr auto request_timeout = std::chrono::seconds(120);

// A TXT value as text: empty when absent, without a value, or not UTF-8.
std::string txt_text(const mdns::ResolvedService& s, std::string_view key) {
  auto v = s.txt_value(key);
  return v && valid_utf8(*v) ? *v : std::string();
}

// The length of the Unicode white space character at the front of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  static constexpr std::string_view spaces[] = {
      " ",        "\t",           "\n",           "\v",           "\f",           "\r",           "\xC2\x85",
      "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : spaces)
    if (starts_with(s, sp)) return sp.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && std::uint8_t(s[0]) == 0xE2 && std::uint8_t(s[1]) == 0x80 && std::uint8_t(s[2]) >= 0x80 &&
      std::uint8_t(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries the last 1, 2 and 3 bytes in turn and accepts a suffix only when one space character fills
// it whole. With "a" followed by C2 A0, the single byte A0 matches nothing and the two bytes C2 A0
// answer 2.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// The eSCL root a service announces, or none when it may not be used.
std::optional<std::string> escl_root(const mdns::ResolvedService& s) {
  std::string_view rs_all;
  // `rs` is a view into this string, which therefore has to stay alive until the return. White
  // space goes first and slashes second, so " /eSCL/ " becomes "eSCL"; a space left inside the
  // slashes fails the character test below.
  const std::string rs_text = txt_text(s, "rs");
  std::string_view rs = rs_text;
  while (std::size_t n = space_at_front(rs)) rs.remove_prefix(n);
  while (std::size_t n = space_at_back(rs)) rs.remove_suffix(n);
  while (!rs.empty() && rs.front() == '/') rs.remove_prefix(1);
  while (!rs.empty() && rs.back() == '/') rs.remove_suffix(1);
  if (rs.size() > root_limit) return std::nullopt;
  if (rs.empty()) return std::string("eSCL");
  if (!scanner_path_chars(rs) || rs.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(rs);
}

bool link_local_v6(const net::IpAddress& ip) {
  // The range fe80::/10: first byte FE and the top two bits of the second 10, so FE80 to FEBF.
  return !ip.is_v4() && ip.bytes()[0] == 0xFE && (ip.bytes()[1] & 0xC0) == 0x80;
}

// The address a request goes to, or none.
std::optional<net::IpAddress> chosen_address(const mdns::ResolvedService& s) {
  std::vector<net::IpAddress> usable;
  for (auto it = next_private_addr(s.addresses.begin(), s.addresses.end()); it != s.addresses.end();
       it = next_private_addr(it + 1, s.addresses.end())) {
    // A loopback address from another host would point the page at this computer's own
    // services; only this computer's own announcement may name it.
    if (net::is_loopback(*it) && !s.from_this_computer) continue;
    usable.push_back(*it);
  }
  // IPv4 goes before IPv6 and lower addresses before higher ones, so the choice does not depend on
  // the order in which a service lists its addresses.
  std::stable_sort(usable.begin(), usable.end(), [](const net::IpAddress& a, const net::IpAddress& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    const std::size_t n = a.is_v4() ? 4 : 16;
    return std::lexicographical_compare(a.bytes().begin(), a.bytes().begin() + long(n), b.bytes().begin(),
                                        b.bytes().begin() + long(n));
  });
  // A link-local IPv6 address has meaning only together with a network interface, so a service
  // that offers nothing else gets no address and is left out.
  for (const auto& ip : usable)
    if (!link_local_v6(ip)) return ip;
  return std::nullopt;
}

std::string scanner_id(const mdns::ResolvedService& s) {
  std::string from = txt_text(s, "uuid");
  if (from.empty()) from = s.full_name;
  // Characters outside the set are dropped, not replaced, and the limit counts the ones kept: "My
  // Scan (2)" gives "MyScan2". The result can be empty, which add() refuses.
  std::string id;
  for (char c : from) {
    if (id.size() == id_limit) break;
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_') id += c;
  }
  return id;
}

// Visible ASCII and tabs, cut to 500 characters; anything else reads as empty.
std::string header_text(const platform::HttpReply& reply, std::string_view name) {
  const std::string* v = reply.header(name);
  if (!v) return {};
  // Bytes from 0x80 up are refused whether char is signed (below 32) or unsigned (above 126). What
  // remains is ASCII, so dumping it as JSON can't fail on broken UTF-8.
  for (char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return v->substr(0, header_limit);
}

}  // namespace

bool is_private_addr(const net::IpAddress& ip) { return net::in_private_range(ip, net::Loopback::counts); }

bool scanner_path_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '/' || c == '_' || c == '.' || c == '-'; });
}

std::chrono::milliseconds scanner_browse_window(std::optional<std::uint64_t> ms) {
  if (!ms) return std::chrono::milliseconds(2500);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 200, 8000));
}

void ScannerList::add(const mdns::ResolvedService& s) {
  auto root = escl_root(s);
  if (!root) return;
  auto address = chosen_address(s);
  if (!address) return;
  const auto id = scanner_id(s);
  // The first service with an id wins and later ones are ignored, also when two names become equal
  // through the dropped characters. Nothing is stored before this point, so the table and the
  // answer hold the same scanners.
  if (id.empty() || found_.contains(id) || found_.size() >= max_scanners) return;
  std::string name_source = txt_text(s, "ty");
  if (name_source.empty()) name_source = s.instance;
  std::string name;
  push_printable_text(name, name_source, name_limit);
  found_[id] = {*address, s.port, *root};
  nlohmann::ordered_json info;
  info["id"] = id;
  info["name"] = name;
  info["host"] = address->text();
  info["port"] = s.port;
  info["rs"] = *root;
  info["sources"] = first_chars(txt_text(s, "is"), 200);
  info["colors"] = first_chars(txt_text(s, "cs"), 200);
  info["formats"] = first_chars(txt_text(s, "pdl"), 400);
  answer_.push_back(std::move(info));
}

Result<Bytes> scanner_request(const ScannerRegistry& registry, const ScannerRequest& r) {
  auto scanner = registry.find(r.id);
  if (!scanner) return fail("not_found: that scanner was not found on this network; look again");
  std::string_view rel = r.path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::string& root = scanner->rs;
  // The byte after the root must be a slash: with root "eSCL", the paths "eSCL" and
  // "eSCL/ScanJobs" pass and "eSCLx" does not.
  const bool under_root =
      rel == root || (starts_with(rel, root) && rel.size() > root.size() && rel[root.size()] == '/');
  // A ".." could climb back out of the root. The character set also leaves out "%", "?" and "#",
  // so neither an escaped form nor a query gets through.
  if (rel.size() > path_limit || !under_root || rel.find("..") != std::string_view::npos || !scanner_path_chars(rel))
    return fail("not_allowed: path");
  if (r.body && r.body->size() > body_limit) return fail("size: settings over 64 KiB");

  platform::HttpRequest http;
  http.method = r.method;
  const auto& ip = scanner->address;
  // An IPv6 address needs brackets in a URL, since its own colons would otherwise run into the
  // port.
  http.url = "http://" + (ip.is_v4() ? ip.text() : "[" + ip.text() + "]") + ":" + std::to_string(scanner->port) + "/" +
             std::string(rel);
  platform::HttpClientOptions options;
  options.user_agent = gate::gate_user_agent();
  options.total_timeout = request_timeout;
  // Only the whole request's bound may speak: an idle bound of the same length would race it.
  options.timeout = 2 * request_timeout;
  // The token is captured by value, so the callback does not depend on the request object.
  options.cancelled = [stop = r.stop] { return stop.stop_requested(); };
  options.body_cap = answer_limit;
  options.direct = true;
  // The frame's head goes in front of the body as it arrives: a large scan is not copied again.
  options.body_prefix = [](const platform::HttpReply& head) {
    nlohmann::ordered_json headers;
    headers["content-type"] = header_text(head, "content-type");
    headers["location"] = header_text(head, "location");
    const std::string json = headers.dump();
    // Two bytes of status, four bytes of JSON length, both big-endian, then the JSON. Status 200
    // with content type "text/xml" and no location has 41 bytes of JSON and begins 00 C8 00 00 00
    // 29.
    Bytes prefix(6 + json.size());
    const auto status = std::uint16_t(head.status);
    const auto length = std::uint32_t(json.size());
    prefix[0] = std::uint8_t(status >> 8);
    prefix[1] = std::uint8_t(status);
    for (int i = 0; i < 4; ++i) prefix[2 + i] = std::uint8_t(length >> (24 - 8 * i));
    std::copy(json.begin(), json.end(), prefix.begin() + 6);
    return prefix;
  };
  const platform::HttpClient client(std::move(options));

  // A placeholder that both sending branches overwrite; other methods, lower-case "get" included,
  // are refused before anything is sent.
  Result<platform::HttpReply> reply = fail("");
  if (r.method == "GET" || r.method == "DELETE") {
    reply = client.send(http);
  } else if (r.method == "POST") {
    http = platform::set_request_header(std::move(http), "Content-Type", "text/xml");
    // A POST without a body goes out with an empty one. The string has to live through the call,
    // because the span only points into it.
    const std::string body = r.body.value_or("");
    reply = platform::send_request_bytes(client, http,
                                         std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  } else {
    return fail("not_allowed: method");
  }
  if (!reply) return fail("network: " + reply.error());
  // An answer past the cap is an error, so the page does not take a cut-off scan for a whole one.
  if (reply->body_over_cap) return fail("network: the answer is larger than 268435456 bytes");
  return std::move(reply->body);
}

}  // namespace kl
