/*
 * Turns a page's URL into one gated request to an MTConnect agent. The checks run in order: suite
 * mode, URL parsing, path grammar, and only then the resolver, so a path outside the grammar is
 * refused before any name lookup. Each step returns its own error text at once, and the request
 * goes to the address the lookup gave, with the URL's host kept for the Host header.
 */
#include "hostfetch/hostfetch.hpp"

#include <chrono>

namespace kl {

namespace {

bool is_request(std::string_view s) { return s == "probe" || s == "current" || s == "sample" || s == "assets"; }

// The name is one path segment: "." and ".." are refused because they would climb the path, and
// "%" is outside the set, so no escape can spell a slash.
bool is_device_name(std::string_view s) {
  if (s.empty() || s.size() > 80 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

bool query_allowed(std::string_view q) {
  if (q.size() > 2000) return false;
  // Spaces and line breaks fall below 0x21, so a query cannot end the request line early. Bytes
  // above 0x7e fail whether char is signed or not.
  for (char c : q)
    if (c < 0x21 || c > 0x7e || c == '#' || c == '\\') return false;
  return true;
}

}  // namespace

bool mtconnect_path_allowed(std::string_view path) {
  const auto mark = path.find('?');
  std::string_view part = path.substr(0, mark);
  if (mark != std::string_view::npos && !query_allowed(path.substr(mark + 1))) return false;
  if (!part.starts_with('/')) return false;
  part.remove_prefix(1);
  const auto slash = part.find('/');
  // "/probe" has no second slash and must itself be a request; "/mill-1/current" splits into
  // "mill-1" and "current"; "/a/b/probe" fails because "b/probe" is no request.
  if (slash == std::string_view::npos) return is_request(part);
  return is_device_name(part.substr(0, slash)) && is_request(part.substr(slash + 1));
}

Result<Bytes> host_fetch(bool suite_mode, std::string_view url, gate::Resolver& resolver, std::stop_token stop) {
  if (auto s = gate::require_suite(suite_mode); !s) return fail(s.error());
  auto parsed = gate::parse_gate_url(url);
  if (!parsed) return fail(parsed.error());
  if (!mtconnect_path_allowed(parsed->path)) return fail("not_allowed: that is not an MTConnect agent path");
  auto to = gate::lan_address(resolver, parsed->authority);
  if (!to) return fail(to.error());

  const auto& authority = parsed->authority;
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "fe80::1" with port 5000 becomes "[fe80::1]:5000".
  std::string host = authority.host.find(':') != std::string::npos ? "[" + authority.host + "]" : authority.host;
  // Unlike the printer-host gate, a port the URL gave is always named, 80 included.
  if (authority.port_given) host += ":" + std::to_string(authority.port);
  gate::GateRequest request;
  request.to = *to;
  request.path = parsed->path;
  request.timeout = std::chrono::seconds(15);
  request.headers = {{"Host", host}, {"Accept", "application/xml, text/xml"}};
  request.stop = std::move(stop);
  return gate::gate_exchange(request);
}

}  // namespace kl
