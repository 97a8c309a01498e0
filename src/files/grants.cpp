/*
 * Decides which paths pages may reach, and keeps that list in memory and on disk. Granting and
 * checking both turn an ordinary path into its grant_key first, so the two sides compare the same
 * spelling; a tablet document's path takes its own route through document_granted. Changes and
 * checks run as callbacks under the one lock in Grants, and a change is saved before that lock is
 * released. On load, read_grant_list accepts the file's content as a whole or not at all.
 */
#include "files/grants.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"

namespace kl {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view doc_prefix = "kl-doc:/";
constexpr std::string_view lock_suffix = ".kllock";

// Walks `/`-separated pieces; empty pieces (repeated separators) are visited too.
template <class F>
bool all_pieces(std::string_view s, F&& ok) {
  // "/a//b/" is visited as "", "a", "", "b" and "". The walk ends at the first piece `ok` turns
  // down.
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    if (!ok(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A key already in the list moves to the front instead of appearing twice, and the cap then cuts
// from the back. Granting a file again therefore keeps it from being dropped as the oldest.
void put_front(std::vector<std::string>& list, const std::string& key, std::size_t cap) {
  std::erase(list, key);
  list.insert(list.begin(), key);
  if (list.size() > cap) list.resize(cap);
}

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Document route: kl-doc:/<hex key>/<name>[/<inside>...].
bool document_granted(const Grants& grants, std::string_view rest) {
  std::size_t slash = rest.find('/');
  std::string_view key = rest.substr(0, slash);
  if (!is_hex(key) || slash == std::string_view::npos) return false;
  std::string_view parts = rest.substr(slash + 1);
  // A further `/` after the name means something inside the document. kl-doc:/ab12/plan needs only
  // the grant for ab12, while kl-doc:/ab12/plan/x also needs that grant to have `dir` set.
  bool inside = parts.find('/') != std::string_view::npos;
  bool parts_ok = all_pieces(parts, [](std::string_view p) {
    return !p.empty() && p != "." && p != ".." && p.find('\\') == std::string_view::npos && !has_nul(p);
  });
  if (!parts_ok) return false;
  return grants.check([&](const GrantList& list) {
    auto doc = std::find_if(list.docs.begin(), list.docs.end(), [&](const DocGrant& d) { return d.key == key; });
    return doc != list.docs.end() && (!inside || doc->dir);
  });
}

bool key_granted(const GrantList& list, std::string_view key) {
  auto in_files = [&](std::string_view k) {
    return std::find(list.files.begin(), list.files.end(), k) != list.files.end();
  };
  if (in_files(key)) return true;
  // The `/` after the folder's own length matters: a grant for /a/b covers /a/b and /a/b/c, but
  // not /a/bc.
  for (const auto& dir : list.dirs)
    if (key == dir || (starts_with(key, dir) && key.size() > dir.size() && key[dir.size()] == '/')) return true;
  // A lock file is reachable beside a granted file only; inside a granted folder the
  // folder rule above already covers it.
  if (key.size() >= lock_suffix.size() + 1 && key.ends_with(lock_suffix)) {
    // The size test above leaves at least one character before the suffix, so this index is valid.
    // That character must belong to a name: /a/b.dwg.kllock is looked up as /a/b.dwg, while
    // /a/.kllock is the lock of no file.
    char before = key[key.size() - lock_suffix.size() - 1];
    if (before != '/' && before != '\\' && in_files(key.substr(0, key.size() - lock_suffix.size()))) return true;
  }
  return false;
}

Result<std::vector<std::string>> read_keys(const Json& v, const char* name, std::size_t cap) {
  if (!v.is_array()) return fail(std::string(name) + " is not an array");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(std::string(name) + " holds a value that is not a string");
    // Entries beyond the cap are dropped but still checked, so a non-string at the end fails the
    // whole list. The front is kept because the newest grants stand there.
    if (out.size() < cap) out.push_back(e.get<std::string>());
  }
  return out;
}

Result<DocGrant> read_doc(const Json& v) {
  if (!v.is_object()) return fail("a document grant is not an object");
  DocGrant doc;
  for (auto [name, field] : {std::pair{"key", &doc.key}, std::pair{"uri", &doc.uri}, std::pair{"name", &doc.name}}) {
    auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return fail(std::string("a document grant lacks ") + name);
    *field = it->get<std::string>();
  }
  auto dir = v.find("dir");
  // An absent or null dir leaves the default, false; any other value that is not a boolean is
  // refused.
  if (dir != v.end() && !dir->is_null()) {
    if (!dir->is_boolean()) return fail("a document grant's dir is not a boolean");
    doc.dir = dir->get<bool>();
  }
  return doc;
}

}  // namespace

bool is_document_path(std::string_view path) { return starts_with(path, doc_prefix); }

std::optional<std::string> grant_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (has_nul(path) || !valid_utf8(path)) return std::nullopt;
  // Only a whole piece counts: /a/../b has no key, but /a/b..c does.
  if (!all_pieces(path, [](std::string_view piece) { return piece != ".."; })) return std::nullopt;
  // "/a/b//" becomes "/a/b"; repeated separators further in stay. A path of slashes alone finds no
  // last character and gets no key.
  std::size_t last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, last + 1));
}

std::string grant_list_json(const GrantList& list) {
  OrderedJson docs = OrderedJson::array();
  for (const auto& d : list.docs) {
    OrderedJson doc;
    doc["key"] = d.key;
    doc["uri"] = d.uri;
    doc["name"] = d.name;
    doc["dir"] = d.dir;
    docs.push_back(std::move(doc));
  }
  OrderedJson out;
  out["files"] = list.files;
  out["dirs"] = list.dirs;
  out["docs"] = std::move(docs);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw, here in
  // the middle of a change that holds the lock.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<GrantList> read_grant_list(std::string_view bytes) {
  auto parsed = parse_json_unique_keys(bytes);
  if (!parsed) return fail("grants.json is not JSON or names a key twice");
  const Json& v = *parsed;
  if (!v.is_object()) return fail("grants.json is not an object");
  for (const char* name : {"files", "dirs", "docs"})
    if (!v.contains(name)) return fail(std::string("grants.json lacks ") + name);
  GrantList list;
  auto files = read_keys(v["files"], "files", max_file_grants);
  if (!files) return fail(files.error());
  auto dirs = read_keys(v["dirs"], "dirs", max_folder_grants);
  if (!dirs) return fail(dirs.error());
  if (!v["docs"].is_array()) return fail("docs is not an array");
  for (const auto& e : v["docs"]) {
    auto doc = read_doc(e);
    if (!doc) return fail(doc.error());
    // Document grants have no cap, unlike files and folders, so each one read is kept and written
    // back with the next save.
    list.docs.push_back(std::move(*doc));
  }
  list.files = std::move(*files);
  list.dirs = std::move(*dirs);
  return list;
}

Grants::Grants(std::optional<std::string> file, GrantList list) : file_(std::move(file)), list_(std::move(list)) {}

std::shared_ptr<Grants> Grants::load(std::optional<std::string> file) {
  GrantList list;
  if (file) {
    if (auto bytes = read_settings_text(*file)) {
      if (auto read = read_grant_list(*bytes))
        list = std::move(*read);
      else
        log_unusable_file(*file, read.error());
    }
  }
  return std::make_shared<Grants>(std::move(file), std::move(list));
}

// Returns a copy, so the caller can go through it without holding the lock; later changes do not
// show in it.
GrantList Grants::snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

// The mutex is not recursive: `edit` must not call back into this object through snapshot, check
// or another change. The lock is also held during the disk write, so path checks on other threads
// wait for it.
void Grants::change(const std::function<void(GrantList&)>& edit) {
  std::lock_guard lock(mu_);
  edit(list_);
  save_grants(*this, list_);
}

void Grants::change_if(const std::function<bool(GrantList&)>& edit) {
  std::lock_guard lock(mu_);
  if (edit(list_)) save_grants(*this, list_);
}

// `look` sees the live list, so no reference or iterator into it may outlive the call.
bool Grants::check(const std::function<bool(const GrantList&)>& look) const {
  std::lock_guard lock(mu_);
  return look(list_);
}

void grant_file(Grants& grants, std::string_view path) {
  auto key = grant_key(path);
  if (!key) return;
  grants.change([&](GrantList& list) { put_front(list.files, *key, max_file_grants); });
}

void grant_folder(Grants& grants, std::string_view path) {
  auto key = grant_key(path);
  if (!key) return;
  grants.change([&](GrantList& list) { put_front(list.dirs, *key, max_folder_grants); });
}

void grant_path(Grants& grants, std::string_view path) {
  grant_file(grants, path);
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return;
  std::string_view name = path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden name, not an extension: a file called just .klsheets grants
  // itself but no folder.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return;
  std::string_view ext = name.substr(dot + 1);
  // /a/Set.KLSHEETS also grants /a. For a sheet set directly under the root the folder is "/",
  // which grant_key turns down, so only the file is granted.
  if (ascii_iequal(ext, "klsheets")) grant_folder(grants, slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

bool path_granted(const Grants& grants, std::string_view path) {
  if (is_document_path(path)) return document_granted(grants, path.substr(doc_prefix.size()));
  auto key = grant_key(path);
  if (!key) return false;
  return grants.check([&](const GrantList& list) { return key_granted(list, *key); });
}

Result<std::string> require_granted(const Grants& grants, std::string_view path) {
  if (!path_granted(grants, path)) return fail(std::string(not_allowed_text));
  // The path comes back as the page wrote it, not as its key, so a trailing `/` is still there for
  // the file call.
  return std::string(path);
}

// Takes the list as an argument because the caller already holds the lock; fetching it with
// snapshot would lock the same mutex again.
void save_grants(const Grants& grants, const GrantList& locked) {
  if (!grants.file()) return;
  // The paths of the person's files: theirs alone to read.
  (void)write_file_atomically(*grants.file(), grant_list_json(locked), private_file);
}

}  // namespace kl
