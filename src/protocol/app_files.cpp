#include "protocol/app_files.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"

namespace kl {

namespace {

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_file(const std::filesystem::path& root,
                                                      std::string_view request_path) {
  auto decoded = percent_decode(request_path);
  if (!decoded || !valid_utf8(*decoded)) return std::nullopt;
  std::string_view rel = *decoded;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string wanted(rel);
  if (wanted.empty() || wanted.back() == '/') wanted += "index.html";
  // A backslash or colon could name another root or drive on some systems; a NUL would
  // cut the path short below this layer. None of them belongs in a site path.
  if (wanted.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;

  std::filesystem::path joined = root;
  bool first = true;
  std::size_t start = 0;
  while (start <= wanted.size()) {
    auto end = wanted.find('/', start);
    if (end == std::string::npos) end = wanted.size();
    std::string_view part(wanted.data() + start, end - start);
    start = end + 1;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (part.empty()) continue;
    joined /= std::string(part);
    first = false;
  }
  if (regular_file(joined)) return joined;
  joined /= "index.html";
  if (regular_file(joined)) return joined;
  return std::nullopt;
}

}  // namespace kl
