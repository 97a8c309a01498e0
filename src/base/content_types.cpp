/*
 * Finds a file's content type by comparing its extension with a fixed table, row by row.
 */
#include "base/content_types.hpp"

#include <array>
#include <utility>

#include "base/names.hpp"

namespace kl {

namespace {

// The row count is part of the type: a row added without raising it does not compile, and a count
// too high leaves empty pairs at the end. Extensions stand in lower case without the dot, as the
// comparison is exact.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> types{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"bcmap", octet_stream_type},
    {"pfb", octet_stream_type},
}};

}  // namespace

std::string_view content_type_of(std::string_view file_name) {
  auto ext = lower_extension(file_name);
  if (!ext) return octet_stream_type;
  // The first match wins. The views returned point at string literals, so callers may keep them.
  for (const auto& [e, type] : types)
    if (e == *ext) return type;
  return octet_stream_type;
}

}  // namespace kl
