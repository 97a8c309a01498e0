#include "base/url.hpp"

#include <glib.h>

#include <memory>

#include "base/text.hpp"

namespace kl {

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(text);
  GError* error = nullptr;
  const auto flags = GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(owned.c_str(), flags, &error), g_uri_unref);
  if (error) g_error_free(error);
  if (!uri) return std::nullopt;
  ParsedUrl out;
  out.scheme = ascii_lower(g_uri_get_scheme(uri.get()));
  out.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
  if (const char* host = g_uri_get_host(uri.get())) {
    out.host = ascii_lower(host);
    // GLib keeps the host's case; the URL standard's form, which the opener gets, does not.
    if (out.host != host) {
      GUri* u = uri.get();
      uri.reset(g_uri_build(flags, g_uri_get_scheme(u), g_uri_get_userinfo(u), out.host.c_str(), g_uri_get_port(u),
                            g_uri_get_path(u), g_uri_get_query(u), g_uri_get_fragment(u)));
    }
  }
  // Web links need a host, as the URL standard's special schemes do.
  if ((out.scheme == "http" || out.scheme == "https") && out.host.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&g_free)> serialized(g_uri_to_string(uri.get()), g_free);
  out.text = serialized ? serialized.get() : owned;
  return out;
}

bool is_internal_url(const ParsedUrl& url) {
  const auto& s = url.scheme;
  // http(s)://korvelin.localhost is where another platform's webview serves the app
  // scheme; here it would be whatever a local process serves under that name, and a shell
  // window must not keep such a page.
  return s == "blob" || s == "data" || s == "about" || s == "korvelin";
}

}  // namespace kl
