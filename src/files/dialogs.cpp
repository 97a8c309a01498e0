/*
 * Turns the options a page sends for a panel into the request the platform shows. read_dialog_opts
 * checks the JSON through fields_of, which maps both accepted record forms to one set of field
 * pointers, and stops at the first value that does not fit. build_file_dialog then carries the
 * checked options over and derives the file-name patterns; the kind of panel is left to the
 * caller. For a save panel, propose_save_target runs afterwards on the same request and consults
 * the grants.
 */
#include "files/dialogs.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "files/file_ops.hpp"
#include "files/grants.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

// The record's fields in their declared order, for the array form.
constexpr std::string_view opts_fields[] = {"multiple", "filters", "title", "defaultPath"};
constexpr std::string_view filter_fields[] = {"name", "extensions"};

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string wrong_length(std::size_t got, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", got, record, fields);
}

// Each field of an object or array record by name; nullptr for an absent field.
template <std::size_t N>
Result<std::array<const Json*, N>> fields_of(const Json& v, std::string_view record, const std::string_view (&names)[N],
                                             std::size_t required) {
  // The pointers lead into `v`, so `v` must outlive the result. Keys of an object that are not in
  // `names` are ignored.
  std::array<const Json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end())
        out[i] = &*it;
      else if (i < required)
        return fail(missing_field(names[i]));
    }
    return out;
  }
  if (v.is_array()) {
    // An array may stop early but cannot skip a field: [true] as panel options sets only multiple.
    // A filter requires both its fields, so its array must have exactly two elements.
    if (v.size() < required || v.size() > N) return fail(wrong_length(v.size(), record, N));
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return fail(args::type_message(v, fmt::format("struct {}", record)));
}

// Absent and null both mean "not given".
Result<std::optional<std::string>> optional_text(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(args::type_message(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<platform::FileFilter> read_filter(const Json& v) {
  auto f = fields_of(v, "Filter", filter_fields, 2);
  if (!f) return fail(f.error());
  const Json& name = *(*f)[0];
  const Json& exts = *(*f)[1];
  if (!name.is_string()) return fail(args::type_message(name, "a string"));
  if (!exts.is_array()) return fail(args::type_message(exts, "a sequence"));
  platform::FileFilter filter{name.get<std::string>(), {}, {}};
  for (const auto& e : exts) {
    if (!e.is_string()) return fail(args::type_message(e, "a string"));
    filter.extensions.push_back(e.get<std::string>());
  }
  return filter;
}

}  // namespace

Result<DialogOpts> read_dialog_opts(const Json& v) {
  auto f = fields_of(v, "DialogOpts", opts_fields, 0);
  if (!f) return fail(f.error());
  const auto [multiple, filters, title, default_path] = *f;
  DialogOpts opts;
  // A JSON null is refused here and for filters, unlike for the two texts below: it is a present
  // field of the wrong type, not an absent one.
  if (multiple) {
    if (!multiple->is_boolean()) return fail(args::type_message(*multiple, "a boolean"));
    opts.multiple = multiple->get<bool>();
  }
  if (filters) {
    if (!filters->is_array()) return fail(args::type_message(*filters, "a sequence"));
    for (const auto& e : *filters) {
      auto filter = read_filter(e);
      if (!filter) return fail(filter.error());
      opts.filters.push_back(std::move(*filter));
    }
  }
  auto t = optional_text(title);
  if (!t) return fail(t.error());
  opts.title = std::move(*t);
  auto d = optional_text(default_path);
  if (!d) return fail(d.error());
  opts.default_path = std::move(*d);
  return opts;
}

// Works byte by byte: "d1*" becomes "*.[dD]1\*". Only ASCII letters get a bracket pair; digits and
// the bytes of other characters are copied as they are.
std::string extension_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    char lo = ascii_lower(c);
    char up = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    if (lo != up) {
      out += {'[', lo, up, ']'};
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob character in an extension means itself: escaped with a backslash, since
      // GTK reads the bracket form of a backslash, [\], as an escaped "]" in a bracket
      // left open, which matches nothing.
      out += {'\\', c};
    } else {
      out += c;
    }
  }
  return out;
}

platform::FileDialog build_file_dialog(std::string_view window, const DialogOpts& opts) {
  platform::FileDialog dialog;
  dialog.parent = std::string(window);
  for (const auto& given : opts.filters) {
    platform::FileFilter filter{given.name, {}, {}};
    for (const auto& ext : given.extensions) {
      std::string_view bare = ext;
      // "..dwg" gives "dwg", and "tar.gz" stays whole. For "..." the search finds nothing and
      // returns npos; the min then limits the cut to the text's length, which leaves it empty.
      bare.remove_prefix(std::min(bare.find_first_not_of('.'), bare.size()));
      if (bare.empty()) continue;
      filter.extensions.emplace_back(bare);
      filter.patterns.push_back(extension_pattern(bare));
    }
    // A filter without extensions has no pattern to match by, so it is left out rather than shown.
    if (!filter.extensions.empty()) dialog.filters.push_back(std::move(filter));
  }
  if (opts.title) dialog.title = *opts.title;
  return dialog;
}

void propose_save_target(platform::FileDialog& dialog, const Grants& grants, std::string_view default_path) {
  // A page names paths as text; one with a NUL byte names nothing.
  if (default_path.empty() || has_nul(default_path)) return;
  // The grant is tested on the whole suggested path, not on its folder. A relative suggestion such
  // as "plan.dwg" therefore sets only the name.
  if (default_path.front() == '/' && path_granted(grants, default_path)) {
    auto parent = parent_of(default_path);
    if (parent && !parent->empty()) dialog.folder = std::string(*parent);
  }
  if (auto name = name_of(default_path)) dialog.file_name = lossy_utf8(*name);
}

std::string optional_path_json(const std::optional<std::string>& path) {
  if (!path) return "null";
  // The repair has to come first: dump() throws on invalid UTF-8 by default, and a path from the
  // file system may hold any bytes.
  return Json(lossy_utf8(*path)).dump();
}

}  // namespace kl
