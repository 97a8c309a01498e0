// The connect commands: argument decoding, the hub gate, answers. All go to the blocking
// pool, since each touches files or starts a program.
#include "connect/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fd_io.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "connect/places.hpp"
#include "control/commands.hpp"
#include "platform/command_args.hpp"
#include "windows/suite.hpp"

namespace kl {

namespace {

constexpr std::string_view not_a_place = "not_allowed: not a place Connect your AI looks";

bool hub_only(ConnectCommands& c, CommandCall& call) {
  auto gate = require_hub(c.suite.suite_mode(), call.window);
  if (!gate) call.answer->error(gate.error());
  return gate.ok();
}

// The path argument, decoded before the gate so a malformed call is refused as such.
std::optional<std::string> path_arg(ConnectCommands& c, CommandCall& call, std::string_view key = "path") {
  auto path = args::required<std::string>(call, key);
  if (!path || !hub_only(c, call)) return std::nullopt;
  return path;
}

bool settings_file_only(CommandCall& call, std::string_view path) {
  auto allowed = require_settings_file(path);
  if (!allowed) call.answer->error(allowed.error());
  return allowed.ok();
}

// The system's own words, without the shell's code in front: pages see the code "error".
std::string system_text(int error_number) { return system_error_text(error_number); }

std::string without_code(const std::string& text) {
  for (std::string_view code : {"not_found: ", "permission_denied: "})
    if (starts_with(text, code)) return text.substr(code.size());
  return text;
}

void env(ConnectCommands& c, CommandCall& call) {
  if (!hub_only(c, call)) return;
  ConnectEnv e = connect_env();
  call.answer->json(
      Json{{"appdata", e.appdata}, {"home", e.home}, {"platform", e.platform}, {"xdgConfig", e.xdg_config}});
}

void exists(ConnectCommands& c, CommandCall& call) {
  auto path = path_arg(c, call);
  if (!path) return;
  ConnectEnv e = connect_env();
  if (!is_settings_file(*path, e) && !is_settings_folder(*path, e)) return call.answer->error(std::string(not_a_place));
  struct stat st {};
  call.answer->json(Json(!has_nul(*path) && ::stat(path->c_str(), &st) == 0));
}

void read(ConnectCommands& c, CommandCall& call) {
  auto path = path_arg(c, call);
  if (!path || !settings_file_only(call, *path)) return;
  auto bytes = read_whole_file(*path, ai_settings_max_bytes, "too_large: the settings file is over 2 MB");
  if (!bytes) return call.answer->error(without_code(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!valid_utf8(text)) return call.answer->error("stream did not contain valid UTF-8");
  call.answer->json(Json(std::move(text)));
}

// Replaced whole through the one atomic writer. A new file holds API keys, so it is the
// person's alone; an existing one keeps its bits. Anything but a regular file is
// refused before a byte is written: a link may be the person's own (or planted), and a
// FIFO would hold a pool thread. The folder must exist: the page makes it first.
Status write_settings(const std::string& path, std::string_view text) {
  if (has_nul(path)) return fail(system_text(EINVAL));
  auto parent = parent_of(path);
  auto name = name_of(path);
  if (!parent || !name) return fail(system_text(EINVAL));
  const std::string folder_path = parent->empty() ? "." : std::string(*parent);
  Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(system_text(errno));
  auto written = write_file_atomically_in(folder.get(), std::string(*name),
                                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                          FileMode{0600, true, true});
  if (!written) return fail(without_code(written.error()));
  return ok_status();
}

void write(ConnectCommands& c, CommandCall& call) {
  auto path = args::required<std::string>(call, "path");
  if (!path) return;
  auto text = args::required<std::string>(call, "text");
  if (!text || !hub_only(c, call) || !settings_file_only(call, *path)) return;
  if (text->size() > ai_settings_max_bytes) return call.answer->error("too_large");
  auto written = write_settings(*path, *text);
  if (!written) return call.answer->error(written.error());
  call.answer->null();
}

void rename(ConnectCommands& c, CommandCall& call) {
  auto from = args::required<std::string>(call, "from");
  if (!from) return;
  auto to = args::required<std::string>(call, "to");
  if (!to || !hub_only(c, call) || !settings_file_only(call, *from) || !settings_file_only(call, *to)) return;
  if (has_nul(*from) || has_nul(*to)) return call.answer->error(system_text(EINVAL));
  // A rename would put a plain file where the person keeps a link (into a dotfiles
  // folder, say): refused as the write refuses it, the link left as it is.
  struct stat at_to {};
  if (::lstat(to->c_str(), &at_to) == 0 && S_ISLNK(at_to.st_mode)) return call.answer->error(system_text(ELOOP));
  if (std::rename(from->c_str(), to->c_str()) != 0) return call.answer->error(system_text(errno));
  call.answer->null();
}

void mkdirp(ConnectCommands& c, CommandCall& call) {
  auto path = path_arg(c, call);
  if (!path) return;
  if (!is_settings_folder(*path, connect_env()))
    return call.answer->error("not_allowed: not an AI app's settings folder");
  if (has_nul(*path)) return call.answer->error(system_text(EINVAL));
  if (int e = make_folders(*path); e != 0) return call.answer->error(system_text(e));
  call.answer->null();
}

void which(ConnectCommands& c, CommandCall& call) {
  auto cmd = args::required<std::string>(call, "cmd");
  if (!cmd || !hub_only(c, call)) return;
  if (std::find(ai_program_names.begin(), ai_program_names.end(), *cmd) == ai_program_names.end())
    return call.answer->error("not_allowed: not a program Connect your AI looks for");
  auto found = find_on_path(*cmd);
  call.answer->json(found ? Json(*found) : Json(nullptr));
}

void run(ConnectCommands& c, CommandCall& call) {
  auto cmd = args::required<std::string>(call, "cmd");
  if (!cmd) return;
  auto list = args::optional<Json>(call, "args");
  if (!list || !hub_only(c, call)) return;
  // Anything but a list of texts is no command line that may run.
  std::vector<std::string> arguments;
  bool texts = !*list || (*list)->is_array();
  if (*list && texts)
    for (const auto& a : **list) {
      if (!a.is_string()) texts = false;
      if (texts) arguments.push_back(a.get<std::string>());
    }
  if (!texts || !is_connect_command_line(*cmd, arguments))
    return call.answer->error("not_allowed: that command line is not one Connect your AI runs");
  auto program = find_on_path("claude");
  if (!program) return call.answer->error("not_found: Claude Code is not on this computer's PATH");
  run_connect_program(c.runtime.executor(), *program, std::move(arguments), c.run_bound,
                      [answer = call.answer](Result<RunOutput> output) {
                        if (!output) return answer->error(output.error());
                        OrderedJson reply;
                        reply["code"] = output->code;
                        reply["out"] = output->out;
                        answer->json_ordered(reply);
                      });
}

const CommandRow<ConnectCommands> rows[] = {
    {"kl_connect_env", env, Runs::blocking},       {"kl_connect_exists", exists, Runs::blocking},
    {"kl_connect_read", read, Runs::blocking},     {"kl_connect_write", write, Runs::blocking},
    {"kl_connect_rename", rename, Runs::blocking}, {"kl_connect_mkdirp", mkdirp, Runs::blocking},
    {"kl_connect_which", which, Runs::blocking},   {"kl_connect_run", run, Runs::blocking},
};

}  // namespace

std::vector<CommandEntry> connect_commands(ConnectCommands& context) {
  return bind_commands<ConnectCommands>(context, rows);
}

}  // namespace kl
