/*
 * Maps a request path to a file inside the site folder, works out its content type and places the
 * live marker in a page. resolve_live_file decodes the path once, refuses dot names while joining
 * the parts to the root, then has the file system resolve links and compares the result with the
 * resolved root. A refusal gives an empty result without a reason. The marker's position comes
 * from a function of its own, which needs just a page's first bytes. No state is kept between
 * calls.
 */
#include "live/net/files.hpp"

#include <algorithm>
#include <system_error>

#include "base/content_types.hpp"
#include "base/names.hpp"
#include "base/text.hpp"

namespace kl::live::net {

namespace fs = std::filesystem;

namespace {

// Two bytes after "%": two hexadecimal digits, or "+" and one (an unsigned number's sign).
std::optional<unsigned char> escaped_byte(char a, char b) {
  if (a == '+') {
    int v = hex_digit_value(b);
    if (v < 0) return std::nullopt;
    return static_cast<unsigned char>(v);
  }
  int hi = hex_digit_value(a), lo = hex_digit_value(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

std::optional<std::string> percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (path.size() - i < 3) return std::nullopt;
    auto byte = escaped_byte(path[i + 1], path[i + 2]);
    // A zero byte would end the path early once it is passed on as a C string.
    if (!byte || *byte == 0) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
    // With the loop's own step this passes three bytes. Decoded output is not scanned again, so
    // "%252e" becomes the plain text "%2e".
    i += 2;
  }
  return out;
}

bool hidden_or_parent(const fs::path& component) {
  auto name = component.native();
  return !name.empty() && name[0] == '.';
}

}  // namespace

std::optional<fs::path> resolve_live_file(const fs::path& root, std::string_view path) {
  auto decoded = percent_decode(path);
  if (!decoded || !valid_utf8(*decoded)) return std::nullopt;
  std::string_view rest = *decoded;
  while (rest.starts_with("/")) rest.remove_prefix(1);
  fs::path joined = root;
  std::size_t at = 0;
  // The split works on decoded text, so "%2F" separates parts and "%2e%2e" is seen as "..". For
  // "a/b" the parts start at 0 and 2, then `at` becomes 4 and the loop ends.
  while (at <= rest.size()) {
    auto end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    auto part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // "..", and every other name beginning with ".", are refused alike.
    if (part[0] == '.') return std::nullopt;
    joined /= std::string(part);
  }
  std::error_code ec;
  if (decoded->ends_with("/") || fs::is_directory(joined, ec)) joined /= "index.html";
  auto file = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  auto base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto f = file.begin();
  // Comparing whole components keeps "/srv/site2" from passing as inside "/srv/site". Afterwards
  // `f` stands at the first component below the root, where the next loop starts.
  for (auto r = base.begin(); r != base.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return std::nullopt;
  }
  // A link below the root may lead to a hidden folder of the root (".git"): the rule holds for
  // the resolved path too.
  for (; f != file.end(); ++f) {
    if (hidden_or_parent(*f)) return std::nullopt;
  }
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string mime_for_extension(const fs::path& path) {
  const std::string_view type = content_type_of(path.filename().native());
  // The live pages' server has always named JSON without a charset, as its pages expect.
  if (type.starts_with("application/json")) return "application/json";
  return std::string(type);
}

std::optional<std::size_t> live_meta_offset(ByteView head) {
  const std::size_t n = std::min(head.size(), live_meta_window);
  // The offset found in this copy is used on the original bytes, so lowering must keep the length.
  const std::string lower = ascii_lower(std::string_view(reinterpret_cast<const char*>(head.data()), n));
  auto open = lower.find("<head");
  if (open == std::string::npos) return std::nullopt;
  auto close = lower.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  return close + 1;
}

Bytes inject_live_meta(ByteView bytes) {
  Bytes out(bytes.begin(), bytes.end());
  if (auto at = live_meta_offset(bytes))
    out.insert(out.begin() + *at, live_meta_marker.begin(), live_meta_marker.end());
  return out;
}

}  // namespace kl::live::net
