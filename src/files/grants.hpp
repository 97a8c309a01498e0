#pragma once
// The grant list: the files the person opened or saved and the folders the person chose.
// It is the one gate of every path a page names; paths enter it only through what the
// person did (panels, launch files, drops, saved downloads, the first-start carry-over).
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kl {

// A tablet document. This shell never adds one; it keeps what grants.json holds.
struct DocGrant {
  std::string key;  // hexadecimal, compared byte for byte
  std::string uri;
  std::string name;
  bool dir = false;
  bool operator==(const DocGrant&) const = default;
};

// The grants, and the exact content of grants.json. Most recent first.
struct GrantList {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<DocGrant> docs;
  bool operator==(const GrantList&) const = default;
};

inline constexpr std::size_t max_file_grants = 1000;
inline constexpr std::size_t max_folder_grants = 100;
inline constexpr std::string_view grants_file_name = "grants.json";
inline constexpr std::string_view not_allowed_text =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// A tablet document's path, `kl-doc:/<key>/<name>`: checked against the document grants.
bool is_document_path(std::string_view path);

// The key a path is granted and checked under: the absolute path with its trailing `/`
// removed and nothing else changed (case kept, links not resolved). None for a relative
// or empty path, `/` alone, a `..` component, a NUL byte, or bytes that are not UTF-8.
std::optional<std::string> grant_key(std::string_view path);

// grants.json: compact JSON, keys `files`, `dirs`, `docs` in that order.
std::string grant_list_json(const GrantList& list);
// All three keys required, no key twice; lists beyond their caps keep the newest.
Result<GrantList> read_grant_list(std::string_view bytes);

// The managed state: the list behind one lock, and where it is saved (none: memory only).
class Grants {
 public:
  explicit Grants(std::optional<std::string> file = std::nullopt, GrantList list = {});

  // Setup's reader: a missing, unreadable or invalid file gives empty lists, silently.
  static std::shared_ptr<Grants> load(std::optional<std::string> file);

  const std::optional<std::string>& file() const { return file_; }
  GrantList snapshot() const;

  // One change under the lock, written to disk before the lock is released
  // (the carry-over merge of the older apps' grants uses this).
  void change(const std::function<void(GrantList&)>& edit);
  // The same, written only when `edit` says it changed something.
  void change_if(const std::function<bool(GrantList&)>& edit);
  // One look under the lock.
  bool check(const std::function<bool(const GrantList&)>& look) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> file_;
  GrantList list_;
};

void grant_file(Grants& grants, std::string_view path);
void grant_folder(Grants& grants, std::string_view path);
// A file the person opened; a sheet-set file (`.klsheets`) also grants its folder.
void grant_path(Grants& grants, std::string_view path);

bool path_granted(const Grants& grants, std::string_view path);
// The path itself, or the refusal text.
Result<std::string> require_granted(const Grants& grants, std::string_view path);

// Writes grants.json (temporary file and rename, mode 0600: it names the person's
// files); called with the lock held. Failures are ignored: the grant holds in memory
// until the process ends.
void save_grants(const Grants& grants, const GrantList& locked);

}  // namespace kl
