/*
 * Answers a request by cutting its URL down to the path, trying that path against a fixed list of
 * embedded shell pages, and only then against the files under the site root. The answer starts
 * from the site's configured headers, and the type and status are added along the way. Small files
 * travel in the body, while larger ones are handed on by name and size. A path that resolves to
 * nothing gives 404, a file that cannot be sized or read gives 500.
 */
#include "protocol/scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>

#include "base/embedded.hpp"
#include "base/fs.hpp"
#include "core/startlog.hpp"
#include "protocol/app_files.hpp"
#include "protocol/mime.hpp"

namespace kl {

namespace {

constexpr std::string_view first_request_mark = "first page request served";

// Only these exact paths are looked up among the embedded files; any other path falls through to
// the site root.
constexpr std::array<std::string_view, 5> shell_page_paths{
    "/.shell/account.html", "/.shell/carry.html", "/.shell/i18n.js", "/.shell/lang/en.json", "/.shell/lang/es-MX.json",
};

void mark_first_request() {
  // Two steps on purpose: the log's lock is not held across the mark, so two requests
  // at the very start may both mark; a later one never does.
  for (const auto& m : startlog_marks())
    if (m.stage == first_request_mark) return;
  startlog_mark(first_request_mark);
}

// Opens the file only to learn whether it can be opened; for a streamed file this is what turns a
// refused open into a 500.
bool readable(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string url_path(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto authority_end = rest.find_first_of("/?#");
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::optional<std::string> shell_page(const Site& site, std::string_view path) {
  std::optional<std::string_view> text;
  for (auto p : shell_page_paths)
    if (p == path) text = embedded_file(path.substr(1));
  if (!text) return std::nullopt;
  std::string page(*text);
  if (path.starts_with("/.shell/lang/")) {
    constexpr std::string_view marker = "{host}";
    // The search resumes behind the inserted host, so text that came from the host is not scanned
    // for the marker again.
    for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + site.website_host.size()))
      page.replace(at, marker.size(), site.website_host);
  }
  return page;
}

platform::SchemeResponse serve_scheme_request(const Site& site, const platform::SchemeRequest& request) {
  mark_first_request();
  platform::SchemeResponse r;
  r.headers = site.headers;
  const std::string path = url_path(request.uri);

  if (auto page = shell_page(site, path)) {
    r.content_type = std::string(shell_page_content_type(path));
    r.headers.emplace_back("Content-Type", r.content_type);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body.assign(page->begin(), page->end());
    return r;
  }

  // The path goes in with its escapes intact because resolve_app_file decodes it; decoding here
  // too would turn "%2541" into "A" instead of "%41".
  auto file = resolve_app_file(site.root, path);
  if (!file) {
    r.status = 404;
    r.reason = "Not Found";
    r.content_type = "text/plain; charset=utf-8";
    r.headers.emplace_back("Content-Type", r.content_type);
    r.body = to_bytes("Not found");
    return r;
  }

  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  const bool head = request.method == "HEAD";
  if (ec) size = 0;
  // Doubles as the success flag: empty bytes for a readable file to be streamed, the content for a
  // small one, unset for any failure.
  std::optional<Bytes> bytes;
  if (!ec && size > stream_file_above) {
    if (readable(*file)) bytes.emplace();
  } else if (!ec) {
    // Larger by now (it changed under us) is refused like any failure to read.
    auto read = read_whole_file(file->native(), stream_file_above, "too large");
    if (read) bytes = std::move(*read);
  }
  if (!bytes) {
    r.status = 500;
    r.reason = "Internal Server Error";
    return r;
  }

  r.content_type = std::string(site_content_type(file->filename().native()));
  r.headers.emplace_back("Content-Type", r.content_type);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.head_only = head;
  // A HEAD request has passed the same size and read checks as a GET, so its status and headers
  // agree; only the body and file fields stay unset.
  if (head) return r;
  if (size > stream_file_above) {
    r.file = file->native();
    r.file_size = size;
  } else {
    r.body = std::move(*bytes);
  }
  return r;
}

}  // namespace kl
