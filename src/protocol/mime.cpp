/*
 * Site file names are passed on to content_type_of, while shell pages are typed by a
 * case-sensitive suffix test that falls back to HTML.
 */
#include "protocol/mime.hpp"

#include "base/content_types.hpp"

namespace kl {

std::string_view site_content_type(std::string_view file_name) { return content_type_of(file_name); }

std::string_view shell_page_content_type(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".json")) return "application/json";
  return "text/html; charset=utf-8";
}

}  // namespace kl
