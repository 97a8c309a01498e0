/*
 * Reads an uncompressed zip held in memory into a list of named entries, and turns titles into
 * usable folder names. read_package walks the local file headers from the first byte and checks
 * limits, bounds, name and checksum before adding an entry; one bad entry refuses the whole
 * package. The walk ends at the first bytes that are not such a header, so the zip's closing
 * directory is not consulted.
 */
#include "engines/package.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "engines/engine_table.hpp"

namespace kl {

namespace {

constexpr std::uint64_t max_package = std::uint64_t(2) << 30;
constexpr std::uint64_t max_entry = std::uint64_t(1) << 30;
constexpr std::size_t max_entries = 4096;
constexpr std::size_t header_size = 30;

// Built byte by byte, so alignment and host byte order do not matter; the caller makes sure four
// bytes exist.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

Error refuse(std::string_view code, std::string_view message) { return fail(engine_error(code, message)); }

std::uint32_t crc_of(std::span<const std::uint8_t> data) {
  return std::uint32_t(::crc32_z(::crc32_z(0, nullptr, 0), data.data(), data.size()));
}

// Letters and numbers of any script pass, such as é or ½; a slash or colon does not.
bool kept_in_handoff_name(UChar32 c) {
  if (c == ' ' || c == '.' || c == '_' || c == '-') return true;
  auto type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace

Result<std::vector<PackageEntry>> read_package(std::span<const std::uint8_t> body) {
  if (body.size() < header_size || body[0] != 0x50 || body[1] != 0x4B)
    return refuse("not_package", "that is not a package");
  if (body.size() > max_package) return refuse("too_big", "the package is too big");
  std::vector<PackageEntry> entries;
  std::set<std::string_view> names;
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (body.size() - at >= header_size && le32(&body[at]) == 0x04034B50) {
    const std::uint8_t* h = &body[at];
    std::uint16_t method = le16(h + 8);
    std::uint32_t crc = le32(h + 14);
    std::uint64_t size = le32(h + 18);
    std::size_t name_length = le16(h + 26), extra_length = le16(h + 28);
    // Only stored entries are taken, so one size field gives the length in the body.
    if (method != 0) return refuse("compressed_entry", "the package has a compressed file");
    if (size > max_entry || entries.size() >= max_entries || total + size > max_package)
      return refuse("too_big", "the package is too big");
    // The end is checked before the name or data is touched. With at 0, a 10-byte name and 4 extra
    // bytes, data starts at 44; a size of 100 puts the next header at 144.
    std::uint64_t data_start = std::uint64_t(at) + header_size + name_length + extra_length;
    if (data_start > body.size() || data_start + size > body.size())
      return refuse("damaged", "the package is cut short");
    total += size;
    std::string_view name(reinterpret_cast<const char*>(h + header_size), name_length);
    if (!valid_utf8(name)) return refuse("bad_name", "a file name is not text");
    if (!is_plain_entry_name(name)) return refuse("bad_name", "a file name in the package is not allowed");
    auto data = body.subspan(std::size_t(data_start), std::size_t(size));
    if (crc_of(data) != crc) return refuse("damaged", "a file in the package is damaged");
    // The set's views point into body and compare by byte, so names differing only in case are two
    // files.
    if (!names.insert(name).second) return refuse("bad_name", "a file name is there twice");
    entries.push_back({std::string(name), data});
    at = std::size_t(data_start + size);
  }
  return entries;
}

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 260 || name.front() == '/') return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, std::int64_t(name.size()), c);
    // U8_NEXT gives a negative value for malformed UTF-8, which this test refuses too.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash leaves an empty last part, so folder entries such as "a/" are refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string clean_handoff_name(std::string_view title) {
  std::u32string kept;
  // The limit counts kept code points, not bytes, and applies before trimming, so the result can
  // have fewer than 60 characters even for a long title.
  for (std::size_t i = 0; i < title.size() && kept.size() < 60;) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(title.data()), i, std::int64_t(title.size()), c);
    if (c >= 0 && kept_in_handoff_name(c)) kept.push_back(char32_t(c));
  }
  auto trim = [&kept] {
    while (!kept.empty() && u_isUWhiteSpace(UChar32(kept.back()))) kept.pop_back();
    std::size_t lead = 0;
    while (lead < kept.size() && u_isUWhiteSpace(UChar32(kept[lead]))) ++lead;
    kept.erase(0, lead);
  };
  // Until neither a dot nor a blank leads: one pass of each would leave ". .." as "..",
  // which names the folder above.
  for (std::size_t before = kept.size() + 1; kept.size() != before;) {
    // The title ". .." becomes " .." in the first pass and empty in the second; the third changes
    // nothing and ends the loop.
    before = kept.size();
    trim();
    // With dots alone the search gives npos, and the minimum turns that into erasing everything.
    kept.erase(0, std::min(kept.find_first_not_of(U'.'), kept.size()));
  }
  if (kept.empty()) return "scene";
  std::string out;
  for (char32_t c : kept) {
    char buf[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, UChar32(c), error);
    (void)error;  // every kept character encodes
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace kl
