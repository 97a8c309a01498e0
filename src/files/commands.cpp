// The pages' file commands and panels: argument decoding, the grant gate, answers.
// File rows run on the blocking pool: files may be large or remote. A panel holds no
// thread while it is open; the person's choice is granted on the blocking pool.
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "files/commands.hpp"
#include "files/dialogs.hpp"
#include "files/file_ops.hpp"
#include "files/grants.hpp"
#include "platform/app.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

// Tablet documents are reached only by the tablet edition; here such a text would be
// taken as a path relative to the current folder.
constexpr std::string_view doc_unsupported = "unsupported: tablet documents are not available on the desktop";

// The gate every path passes first; answers the refusal itself.
std::optional<std::string> granted_path(FileCommands& c, CommandCall& call, std::string_view path) {
  auto granted = require_granted(c.grants, path);
  if (!granted) {
    call.answer->error(granted.error());
    return std::nullopt;
  }
  if (is_document_path(*granted)) {
    call.answer->error(std::string(doc_unsupported));
    return std::nullopt;
  }
  return std::move(*granted);
}

std::optional<std::string> granted_path_arg(FileCommands& c, CommandCall& call) {
  auto path = args::required<std::string>(call, "path");
  if (!path) return std::nullopt;
  return granted_path(c, call, *path);
}

// A raw-body write: the path header, then the bytes, and only then the grant, so a
// malformed call is told what is malformed whatever its path.
struct WriteCall {
  std::string path;
  std::span<const std::uint8_t> raw;  // the body where it lies, not copied
  std::optional<Bytes> decoded;       // a body that came as JSON
  std::span<const std::uint8_t> bytes() const { return decoded ? std::span<const std::uint8_t>(*decoded) : raw; }
};

std::optional<WriteCall> read_write_call(CommandCall& call, std::string_view document_refusal) {
  WriteCall out;
  auto path = text_header(call, "x-kl-path");
  if (!path) {
    call.answer->error("missing path");
    return std::nullopt;
  }
  out.path = std::move(*path);
  if (call.has_raw_body())
    out.raw = call.raw_body();
  else if (!(out.decoded = body_bytes(call.payload))) {
    call.answer->error("expected bytes");
    return std::nullopt;
  }
  if (!document_refusal.empty() && is_document_path(out.path)) {
    call.answer->error(std::string(document_refusal));
    return std::nullopt;
  }
  return out;
}

void read_file(FileCommands& c, CommandCall& call) {
  auto path = granted_path_arg(c, call);
  if (!path) return;
  auto st = stat_regular_file(*path);
  // Room among the bytes in flight to pages before the file is in memory. The file is read
  // once, into the answer's own room: memory the page maps, when the road has room there.
  if (st && st->size <= max_read_bytes) {
    auto room = call.answer->room(st->size);
    if (!room) return call.answer->error(std::string(busy_error));
    auto read = read_whole_file_into(*path, room->bytes());
    if (!read) return call.answer->error(read.error());
    if (*read) return call.answer->bytes(std::move(*room));
    // It changed since it was looked at: read as it is now.
  } else if (st && !call.answer->reserve(st->size)) {
    return call.answer->error(std::string(busy_error));
  }
  auto bytes = read_file_for_page(*path);
  if (!bytes) return call.answer->error(bytes.error());
  call.answer->bytes(std::move(*bytes));
}

void write_file(FileCommands& c, CommandCall& call) {
  auto write = read_write_call(call, {});
  if (!write || !granted_path(c, call, write->path)) return;
  auto done = write_file_atomically(write->path, write->bytes());
  if (!done) return call.answer->error(done.error());
  call.answer->null();
}

void create_file_exclusive(FileCommands& c, CommandCall& call) {
  auto write = read_write_call(call, "unsupported: exclusive create is not available for tablet documents");
  if (!write || !granted_path(c, call, write->path)) return;
  auto created = create_exclusive_task(write->path, write->bytes());
  if (!created) return call.answer->error(created.error());
  call.answer->json(Json(*created));
}

void remove_file(FileCommands& c, CommandCall& call) {
  auto path = args::required<std::string>(call, "path");
  if (!path) return;
  if (is_document_path(*path)) return call.answer->error("unsupported: removing is not available for tablet documents");
  if (!granted_path(c, call, *path)) return;
  auto removed = remove_file_task(*path);
  if (!removed) return call.answer->error(removed.error());
  call.answer->json(Json(*removed));
}

void stat_file(FileCommands& c, CommandCall& call) {
  auto path = granted_path_arg(c, call);
  if (!path) return;
  auto st = stat_regular_file(*path);
  if (!st) return call.answer->null();
  OrderedJson out;
  out["size"] = st->size;
  out["mtime"] = st->mtime ? OrderedJson(*st->mtime) : OrderedJson(nullptr);
  call.answer->json(out);
}

void list_dir(FileCommands& c, CommandCall& call) {
  auto path = granted_path_arg(c, call);
  if (!path) return;
  auto entries = list_folder(*path);
  if (!entries) return call.answer->error(entries.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& e : *entries) {
    OrderedJson row;
    row["name"] = e.name;
    row["dir"] = e.dir;
    out.push_back(std::move(row));
  }
  call.answer->json(out);
}

std::optional<DialogOpts> dialog_opts(CommandCall& call) {
  auto raw = args::required<Json>(call, "opts");
  if (!raw) return std::nullopt;
  auto opts = read_dialog_opts(*raw);
  if (!opts) {
    args::refuse(call, "opts", opts.error());
    return std::nullopt;
  }
  return std::move(*opts);
}

// Only absolute local paths count as chosen.
std::vector<std::string> local_paths(std::vector<std::string> picked) {
  std::vector<std::string> out;
  for (auto& path : picked)
    if (!path.empty() && path.front() == '/') out.push_back(std::move(path));
  return out;
}

// Shows the panel. The person's answer arrives on the event-loop thread: a cancel answers
// null there, a panel that could not be shown its reason; what was chosen goes to
// `chosen` on the blocking pool, since granting writes grants.json.
void show_panel(FileCommands& c, CommandCall& call, const platform::FileDialog& dialog,
                std::function<void(Answer&, std::vector<std::string>)> chosen) {
  c.app.file_dialog(dialog, [&runtime = c.runtime, answer = call.answer,
                             chosen = std::move(chosen)](Result<std::vector<std::string>> picked) {
    if (!picked) return answer->error(picked.error());
    if (picked->empty()) return answer->null();
    bool queued = runtime.spawn_blocking(
        [answer, chosen, paths = std::move(*picked)]() mutable { chosen(*answer, std::move(paths)); });
    if (!queued) answer->error(std::string(busy_error));
  });
}

void open_dialog(FileCommands& c, CommandCall& call) {
  auto opts = dialog_opts(call);
  if (!opts) return;
  auto dialog = build_file_dialog(call.window, *opts);
  dialog.kind = opts->multiple ? platform::FileDialog::Kind::open_multiple : platform::FileDialog::Kind::open;
  show_panel(c, call, dialog, [&grants = c.grants](Answer& answer, std::vector<std::string> picked) {
    Json out = Json::array();
    for (const auto& path : local_paths(std::move(picked))) {
      grant_path(grants, path);
      out.push_back(lossy_utf8(path));
    }
    answer.json(out);
  });
}

void save_dialog(FileCommands& c, CommandCall& call) {
  auto opts = dialog_opts(call);
  if (!opts) return;
  auto dialog = build_file_dialog(call.window, *opts);
  dialog.kind = platform::FileDialog::Kind::save;
  if (opts->default_path) propose_save_target(dialog, c.grants, *opts->default_path);
  show_panel(c, call, dialog, [&grants = c.grants](Answer& answer, std::vector<std::string> picked) {
    auto chosen = local_paths(std::move(picked));
    if (chosen.empty()) return answer.null();
    grant_file(grants, chosen.front());
    answer.json_text(optional_path_json(chosen.front()));
  });
}

void open_folder_dialog(FileCommands& c, CommandCall& call) {
  auto opts = dialog_opts(call);
  if (!opts) return;
  opts->filters.clear();
  auto dialog = build_file_dialog(call.window, *opts);
  dialog.kind = platform::FileDialog::Kind::folder;
  show_panel(c, call, dialog, [&grants = c.grants](Answer& answer, std::vector<std::string> picked) {
    auto chosen = local_paths(std::move(picked));
    if (chosen.empty()) return answer.null();
    grant_folder(grants, chosen.front());
    answer.json_text(optional_path_json(chosen.front()));
  });
}

const CommandRow<FileCommands> rows[] = {
    {"kl_read_file", read_file, Runs::blocking},
    // The body is written as it lies: only its path and size are checked, never its bytes.
    {"kl_write_file", write_file, Runs::blocking, Body::in_place},
    {"kl_create_file_exclusive", create_file_exclusive, Runs::blocking, Body::in_place},
    {"kl_remove_file", remove_file, Runs::blocking},
    {"kl_stat", stat_file, Runs::blocking},
    {"kl_list_dir", list_dir, Runs::blocking},
    {"kl_open_dialog", open_dialog, Runs::task},
    {"kl_save_dialog", save_dialog, Runs::task},
    {"kl_open_folder_dialog", open_folder_dialog, Runs::task},
};

}  // namespace

std::vector<CommandEntry> file_commands(FileCommands& context) { return bind_commands<FileCommands>(context, rows); }

}  // namespace kl
