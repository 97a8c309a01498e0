#include "protocol/mime.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/names.hpp"
#include "base/text.hpp"

namespace kl {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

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
    {"bcmap", octet_stream},
    {"pfb", octet_stream},
}};

}  // namespace

std::string_view site_content_type(std::string_view file_name) {
  auto ext = lower_extension(file_name);
  if (!ext) return octet_stream;
  for (const auto& [e, type] : types)
    if (e == *ext) return type;
  return octet_stream;
}

std::string_view shell_page_content_type(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  return "text/html; charset=utf-8";
}

}  // namespace kl
