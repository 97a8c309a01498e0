// The pages' engine commands: argument decoding and answers. Searches, the memory file
// and job files are file work, on the blocking pool; status and cancel only copy or set
// a flag and answer during the call.
#include "engines/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/asio/steady_timer.hpp>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "engines/addons.hpp"
#include "engines/engines_conf.hpp"
#include "engines/jobs.hpp"
#include "engines/open_in.hpp"
#include "engines/results.hpp"
#include "engines/unreal_link.hpp"
#include "files/dialogs.hpp"
#include "platform/app.hpp"
#include "platform/command_args.hpp"
#include "platform/process.hpp"

namespace kl {

namespace {

// After a cancel, the job's folder goes once its program had time to let go of it.
constexpr auto cancel_removal_delay = std::chrono::milliseconds(600);
// Handed to the job table with each add-on start; slicer jobs take their deadline from the context
// instead.
constexpr auto addon_deadline = std::chrono::hours(12);

// The call's bytes; a raw body is viewed where it lies, since a package may hold 2 GiB.
std::optional<std::span<const std::uint8_t>> body_view(const CommandCall& call, std::optional<Bytes>& decoded) {
  // The span points into the call's payload or into `decoded`, so both must outlive it. For a raw
  // body `decoded` stays empty, which addon_start uses to tell where the bytes are.
  if (const Bytes* raw = std::get_if<Bytes>(&call.payload)) return std::span<const std::uint8_t>(*raw);
  if (!(decoded = body_bytes(call.payload))) return std::nullopt;
  return std::span<const std::uint8_t>(*decoded);
}

// Null tells the caller to return without answering: an unknown id has had its error sent from
// here.
const EngineEntry* engine_arg(CommandCall& call) {
  auto id = args::required<std::string>(call, "engine");
  if (!id) return nullptr;
  const EngineEntry* entry = engine_by_id(*id);
  if (!entry) call.answer->error(engine_error("unknown_engine", "no such engine"));
  return entry;
}

// Null means the same as in engine_arg. The shared pointer keeps the job usable by the caller even
// if another call takes it out of the table meanwhile.
std::shared_ptr<EngineJob> job_arg(EngineCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "job");
  if (!id) return nullptr;
  auto job = c.jobs.find_job(*id);
  if (!job) call.answer->error(engine_error("no_job", "no such job"));
  return job;
}

// The shortest text that reads back as the same 32-bit value, whole values with ".0".
std::string progress_text(float v) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string text(buf, end);
  // 1 comes out of to_chars as "1" and becomes "1.0"; "0.5" and "1e+10" already show that they are
  // not integers and stay.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void list(EngineCommands& c, CommandCall& call) {
  std::string out = "[";
  for (const auto& entry : engine_table()) {
    // Before the first entry `out` holds just the bracket, so a length above 1 means a comma is
    // due.
    if (out.size() > 1) out += ",";
    out += write_engine_info(find_engine(entry, c.places));
  }
  call.answer->json_text(out + "]");
}

void find(EngineCommands& c, CommandCall& call) {
  const EngineEntry* entry = engine_arg(call);
  if (!entry) return;
  call.answer->json_text(write_engine_info(find_engine(*entry, c.places)));
}

// Works in three steps: the dialog is opened and the call returns, its callback looks at the
// choice, and the blocking pool checks and saves the path. The shared answer travels along, and
// each way out of a step has to use it, or the page would wait on.
void pick(EngineCommands& c, CommandCall& call) {
  const EngineEntry* entry = engine_arg(call);
  if (!entry) return;
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::open;
  dialog.title = "Find " + std::string(entry->name);
  dialog.parent = call.window;
  // The callback runs after this function has returned, so it copies the entry's pointer and the
  // answer and refers to the context; table entry and context must still exist by then.
  c.app.file_dialog(dialog, [&c, entry, answer = call.answer](Result<std::vector<std::string>> picked) {
    if (!picked) return answer->error(picked.error());
    // A choice that is empty or not an absolute path is answered with null and changes nothing
    // that was remembered.
    if (picked->empty() || picked->front().empty() || picked->front().front() != '/') return answer->null();
    bool queued = c.runtime.spawn_blocking([&c, entry, answer, path = picked->front()] {
      auto program = check_program_path(*entry, path);
      if (!program) return answer->error(program.error());
      auto saved = save_engines_conf([&](EnginesConf& conf) { conf[std::string(entry->id)] = *program; }, true);
      if (!saved) return answer->error(saved.error());
      // Searched again instead of echoing the path, so the page sees what the next find would tell
      // it.
      answer->json_text(write_engine_info(find_engine(*entry, c.places)));
    });
    // When the pool takes no more work the lambda above never runs, so the answer has to come from
    // here.
    if (!queued) answer->error(std::string(busy_error));
  });
}

// Erasing a key that is not there is no error, so forgetting an engine twice is answered like
// forgetting it once.
void forget(EngineCommands&, CommandCall& call) {
  const EngineEntry* entry = engine_arg(call);
  if (!entry) return;
  auto saved = save_engines_conf([&](EnginesConf& conf) { conf.erase(std::string(entry->id)); });
  if (!saved) return call.answer->error(saved.error());
  call.answer->null();
}

void status(EngineCommands& c, CommandCall& call) {
  auto job = job_arg(c, call);
  if (!job) return;
  auto s = job->status();
  // The four members come from one status() copy rather than from separate reads. Progress is not
  // put through Json, which widens a float to double and would print 0.1 as 0.10000000149011612.
  std::string out = "{\"state\":" + Json(state_name(s.state)).dump() + ",\"progress\":" + progress_text(s.progress) +
                    ",\"error\":" + Json(s.error).dump() + ",\"log\":" + Json(s.log).dump() + "}";
  call.answer->json_text(std::move(out));
}

// Answers without waiting for the program to end. The job stays in the table here; only its folder
// is set to be removed.
void cancel(EngineCommands& c, CommandCall& call) {
  auto job = job_arg(c, call);
  if (!job) return;
  job->cancel();
  // The folder goes 600 ms after the cancel or when the job ended, whichever is later.
  auto timer = std::make_shared<boost::asio::steady_timer>(c.runtime.executor(), cancel_removal_delay);
  // The handler holds the timer: as a plain local it would be destroyed when cancel returns, which
  // aborts the wait. The error code is ignored, so an aborted wait goes on to the removal too.
  timer->async_wait([timer, job, &runtime = c.runtime](boost::system::error_code) {
    job->when_ended([&runtime, folder = job->folder()] {
      // Deleting a folder is file work and belongs on the pool; if the pool refuses, it is done on
      // the spot so that the folder does not stay behind.
      if (!runtime.spawn_blocking([folder] { remove_job_folder(folder); })) remove_job_folder(folder);
    });
  });
  call.answer->null();
}

// Hands a result out once: after a success the folder and the table entry are gone, and a second
// call gets "no_job". A refusal on the way removes neither, so the page can ask again.
void result(EngineCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "job");
  if (!id) return;
  auto job = c.jobs.find_job(*id);
  if (!job) return call.answer->error(engine_error("no_job", "no such job"));
  auto s = job->status();
  if (s.state != JobState::done) return call.answer->error(engine_error("not_done", "the job has not finished"));
  if (!s.result) return call.answer->error(engine_error("no_picture", "no picture"));
  auto bytes = collect_result(job->folder(), *s.result);
  if (!bytes) return call.answer->error(bytes.error());
  // Room for the answer is taken before anything is deleted. The other way round, a refusal here
  // would lose a finished result.
  if (!call.answer->reserve(bytes->size())) return call.answer->error(std::string(busy_error));
  remove_job_folder(job->folder());
  c.jobs.remove_job(*id);
  call.answer->bytes(std::move(*bytes));
}

// Tells what is remembered without testing that the folder still exists.
void project(EngineCommands&, CommandCall& call) {
  auto conf = read_engines_conf();
  auto it = conf.find(std::string(unreal_project_key));
  call.answer->json_text(optional_path_json(it == conf.end() ? std::nullopt : std::optional(it->second)));
}

// Follows the steps of pick, with a folder in place of a file.
void project_pick(EngineCommands& c, CommandCall& call) {
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::folder;
  dialog.title = "Pick your Unreal project folder";
  dialog.parent = call.window;
  c.app.file_dialog(dialog, [&runtime = c.runtime, answer = call.answer](Result<std::vector<std::string>> picked) {
    if (!picked) return answer->error(picked.error());
    if (picked->empty() || picked->front().empty() || picked->front().front() != '/') return answer->null();
    bool queued = runtime.spawn_blocking([answer, folder = picked->front()] {
      // Checked before saving, so a refused folder leaves the earlier choice in place.
      if (auto checked = check_unreal_project(folder); !checked) return answer->error(checked.error());
      auto saved = save_engines_conf([&](EnginesConf& conf) { conf[std::string(unreal_project_key)] = folder; });
      if (!saved) return answer->error(saved.error());
      answer->json_text(optional_path_json(folder));
    });
    if (!queued) answer->error(std::string(busy_error));
  });
}

// Hands the package to the one remembered Unreal project. The name is optional: a header without a
// string "name" gives "scene", while a header that cannot be read is refused.
void send(EngineCommands&, CommandCall& call) {
  auto parsed = json_header(call, "x-kl-open");
  if (!parsed) return call.answer->error(engine_error("invalid", "missing job"));
  Json& open = *parsed;
  std::string name = "scene";
  if (open.is_object() && open.contains("name") && open["name"].is_string()) name = open["name"].get<std::string>();
  std::optional<Bytes> decoded;
  auto body = body_view(call, decoded);
  if (!body) return call.answer->error(engine_error("invalid", "expected the package"));
  auto conf = read_engines_conf();
  auto it = conf.find(std::string(unreal_project_key));
  if (it == conf.end()) return call.answer->error(engine_error("no_project", "pick your Unreal project folder first"));
  // The body is still a view into the call or `decoded`, which is enough because the hand-off is
  // done within this call.
  auto folder = hand_off_scene(*body, it->second, name);
  if (!folder) return call.answer->error(folder.error());
  call.answer->json_text(optional_path_json(*folder));
}

void open_list(EngineCommands&, CommandCall& call) { call.answer->json_text(open_list_json()); }

// Whatever can be refused from the request, the package or the search for the viewer is settled
// before claim_handoff_folder, so such a refusal leaves no folder behind.
void open(EngineCommands& c, CommandCall& call) {
  auto parsed = json_header(call, "x-kl-open");
  if (!parsed) return call.answer->error(engine_error("invalid", "missing job"));
  Json& request = *parsed;
  // A missing member, or one that is not a string, gives the fallback; so does a header that is
  // not an object, on which find would not be meaningful.
  auto member = [&](const char* key, std::string fallback) {
    if (!request.is_object()) return fallback;
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  std::string program = member("program", ""), kind = member("kind", ""), name = member("name", "scene");
  const OpenProgram* row = open_program_by_id(program);
  if (!row) return call.answer->error(engine_error("unknown_engine", "no such program"));
  std::optional<Bytes> decoded;
  auto body = body_view(call, decoded);
  if (!body) return call.answer->error(engine_error("invalid", "expected the package"));
  auto documents = documents_folder();
  if (!documents) return call.answer->error(documents.error());
  auto package = read_package(*body);
  if (!package) return call.answer->error(package.error());
  // Tested against the program's own list, so a kind that one program reads may still be refused
  // for another.
  if (std::find(row->reads.begin(), row->reads.end(), kind) == row->reads.end())
    return call.answer->error(engine_error("invalid", std::string(row->name) + " does not read " + kind + " files"));
  const PackageEntry* scene = scene_entry(*package, kind);
  if (!scene) return call.answer->error(engine_error("no_file", "the package has no " + kind + " file"));
  std::string viewer;
  // Only usdview is looked up and started directly; the other programs' files go to the system's
  // opener, so `viewer` stays empty for them.
  if (row->id == "usdview") {
    std::vector<std::string> names(row->programs.begin(), row->programs.end());
    auto hits = find_in_folders(names, platform::absolute_path_folders());
    if (hits.empty()) return call.answer->error(engine_error("not_found", "usdview is not on this computer"));
    viewer = hits.front();
  }
  auto claimed = claim_handoff_folder(*documents, clean_handoff_name(name));
  if (!claimed) return call.answer->error(claimed.error());
  // folder_fd is the open folder the files are written through. It is owned by `claimed`, which
  // therefore has to live past write_entry_files.
  const auto& [folder_path, folder_fd] = *claimed;
  if (auto written = write_entry_files(folder_fd.get(), *package, false); !written)
    return call.answer->error(written.error());
  // `scene` points into `package`, so the package must not be moved or changed before this.
  std::string scene_path = folder_path + "/" + scene->name;
  // Both ways of starting report through this one status, which gives them the same "cannot_start"
  // answer below.
  Status started = ok_status();
  if (row->id == "usdview") {
    auto pid = platform::start_detached({viewer, {scene_path}, {}, folder_path}, c.runtime.executor());
    if (!pid) started = fail(pid.error());
  } else {
    started = c.app.open_with_system(scene_path);
  }
  if (!started)
    return call.answer->error(engine_error("cannot_start", "the program could not start: " + started.error()));
  call.answer->json_text(optional_path_json(folder_path));
}

// A sliced plate is a 3MF file: a ZIP archive, at most 1 GiB.
constexpr std::size_t sliced_plate_max = std::size_t(1) << 30;

// Looks only at the size and the two letters a ZIP archive begins with; the contents are not read
// here. The length is tested first, so the two indexes exist.
void bambu_connect(EngineCommands& c, CommandCall& call) {
  std::string name = bambu_plate_name(text_header(call, "x-kl-name"));
  std::optional<Bytes> decoded;
  auto body = body_view(call, decoded);
  if (!body) return call.answer->error(engine_error("invalid", "expected the file"));
  if (body->size() < 4 || (*body)[0] != 'P' || (*body)[1] != 'K' || body->size() > sliced_plate_max)
    return call.answer->error(engine_error("invalid", "that is not a sliced 3MF"));
  auto link = save_bambu_plate(*body, name);
  if (!link) return call.answer->error(link.error());
  // The link's scheme is the shell's own choice, not a page's: it goes to the opener.
  if (auto opened = c.app.open_with_system(*link); !opened)
    return call.answer->error(engine_error("no_bambu_connect", opened.error()));
  call.answer->null();
}

// `value` receives the whole header for a caller that needs members the declaration does not
// carry, such as "name" and "settings". It is filled only when the check passed, so it is then
// known to be an object.
Result<AddonDeclaration> addon_declaration(CommandCall& call, Json* value = nullptr) {
  auto header = read_addon_header(call);
  if (!header) return fail(header.error());
  auto declaration = check_addon_declaration(*header);
  // Moved after the check, which reads the header; the declaration holds copies of its strings and
  // does not point into it.
  if (declaration && value) *value = std::move(*header);
  return declaration;
}

// Only reports: it neither asks for consent nor saves anything.
void addon_find(EngineCommands&, CommandCall& call) {
  auto d = addon_declaration(call);
  if (!d) return call.answer->error(d.error());
  auto found = find_addon_program(*d);
  // The consent looked up is that of the program found. With "a" and "b" declared and only "b"
  // present, a consent for "a" does not make this true.
  bool allowed = found && read_engines_conf().count(addon_consent_key(*d, found->name)) > 0;
  OrderedJson out;
  out["allowed"] = allowed;
  out["found"] = found.has_value();
  out["program"] = found ? OrderedJson(found->name) : OrderedJson(nullptr);
  call.answer->json_text(out.dump());
}

// The person may not pick just any file: its name must match one the add-on declared.
// find_addon_program applies the same comparison to what is saved here, so the two must stay
// alike, or a pick would be saved and then passed over.
void addon_pick(EngineCommands& c, CommandCall& call) {
  auto d = addon_declaration(call);
  if (!d) return call.answer->error(d.error());
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::open;
  dialog.title = "Find the program";
  dialog.parent = call.window;
  // The declaration is moved into the callback because the dialog outlives this call.
  c.app.file_dialog(dialog, [&c, d = std::move(*d), answer = call.answer](Result<std::vector<std::string>> picked) {
    if (!picked) return answer->error(picked.error());
    if (picked->empty() || picked->front().empty() || picked->front().front() != '/') return answer->null();
    bool queued = c.runtime.spawn_blocking([d, answer, path = picked->front()] {
      std::string stem = lower_file_stem(path);
      // Compared by stem in lower case: picking "Render.sh" matches a declared "render".
      auto program = std::find_if(d.programs.begin(), d.programs.end(),
                                  [&](const std::string& p) { return lower_text(p) == stem; });
      if (program == d.programs.end())
        return answer->error(
            engine_error("not_this_program", "that file is not one of the programs this add-on named"));
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return answer->error(engine_error("not_found", "that file is not there"));
      // Saved under the declared spelling, not the stem, since the search builds its key from the
      // declared name.
      auto saved = save_engines_conf([&](EnginesConf& conf) { conf[addon_program_key(d, *program)] = path; });
      if (!saved) return answer->error(saved.error());
      answer->json_text(optional_path_json(*program));
    });
    if (!queued) answer->error(std::string(busy_error));
  });
}

// Asked once per add-on and program; the answer "Allow" is remembered before the job
// goes on, so a consent that cannot be saved starts nothing. Nothing waits while the
// panel is open: `then` runs on the blocking pool once it was answered (at once when the
// consent was already given), with the refusal as its error.
void addon_consent(EngineCommands& c, const std::string& window, const AddonDeclaration& d, const std::string& shown,
                   const std::string& program, std::function<void(Status)> then) {
  std::string key = addon_consent_key(d, program);
  // With a consent on record `then` runs here, on the caller's thread and before this function
  // returns.
  if (read_engines_conf().count(key)) return then(ok_status());
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageDialog::Kind::warning;
  dialog.title = "Run a program for an add-on?";
  dialog.message = addon_consent_text(shown, program);
  dialog.named = {"Allow", "Don't allow"};
  dialog.parent = window;
  // The callback outlives the reference parameters, so it takes copies of the key and `then`.
  c.app.message_dialog(dialog, [&c, key, then](Result<bool> allowed) {
    // Answered on the event loop; remembering it writes a file.
    bool queued = c.runtime.spawn_blocking([key, then, allowed] {
      // Of a failed dialog, a refusal and a consent, exactly one reaches `then`, and each calls it
      // once; a second call would answer the page twice.
      if (!allowed) return then(fail(allowed.error()));
      if (!*allowed)
        return then(fail(engine_error("not_allowed", "you did not allow this add-on to run that program")));
      then(save_engines_conf([&](EnginesConf& conf) { conf[key] = "allowed"; }));
    });
    // Runs `then` on the dialog's own thread, with an error. The continuation given by addon_start
    // merely answers in that case and does no file work there.
    if (!queued) then(fail(std::string(busy_error)));
  });
}

// The start once the person allowed the program: the package into a job folder, and the
// job. On the blocking pool.
void addon_start_allowed(EngineCommands& c, const AddonDeclaration& d, const RenderSettings& settings,
                         const AddonProgram& program, const Bytes& body, Answer& answer) {
  // The package is read and searched for the script and the room is asked for before a folder
  // exists. From make_job_folder until the job is registered, each failure has to remove the
  // folder itself.
  auto package = read_package(body);
  if (!package) return answer.error(package.error());
  if (std::none_of(package->begin(), package->end(), [&](const PackageEntry& e) { return e.name == d.script; }))
    return answer.error(engine_error("no_script", "the package does not hold the add-on's script"));
  if (auto room = c.jobs.room_for_job(); !room) return answer.error(room.error());
  auto folder = c.jobs.make_job_folder();
  if (!folder) return answer.error(folder.error());
  auto filled = write_package_files(*folder, *package);
  // `filled` keeps the first failure. The job file is tried only after the package was written,
  // and its error is wrapped as "job_failed", while an error from the package goes out as it came.
  if (filled) {
    filled = write_file_atomically(*folder + "/kl-engine-job.json", write_job_file(settings), FileMode{0600, false});
    if (!filled) filled = fail(engine_error("job_failed", filled.error()));
  }
  if (!filled) {
    remove_job_folder(*folder);
    return answer.error(filled.error());
  }
  // Built only now, because the arguments contain the folder's path.
  auto args = expand_addon_args(d.args, *folder, d.script, settings);
  // Can fail although room_for_job agreed: other starts may run on the pool at the same time and
  // take the place in between.
  auto registered = c.jobs.register_job(*folder, JobKind::render);
  if (!registered) {
    remove_job_folder(*folder);
    return answer.error(registered.error());
  }
  // Started before the number is answered, so a page that holds the number can ask for the status
  // at once.
  c.jobs.start(registered->second, program.path, std::move(args), addon_deadline);
  answer.json_text(number_reply(registered->first));
}

// Settings, body and program are all checked before the person is asked, so the question comes up
// only for a run that has passed them. The package's contents are read after the consent.
void addon_start(EngineCommands& c, CommandCall& call) {
  Json value;
  auto d = addon_declaration(call, &value);
  if (!d) return call.answer->error(d.error());
  std::string shown = addon_display_name(value, *d);
  // A passed declaration means `value` is an object, so find applies. Missing settings are handed
  // on as a null pointer.
  auto settings_member = value.find("settings");
  auto settings = parse_render_settings(settings_pairs(settings_member == value.end() ? nullptr : &*settings_member));
  if (!settings) return call.answer->error(settings.error());
  std::optional<Bytes> decoded;
  // The view itself is dropped; the call shows that there is a body and fills `decoded` if needed.
  // If `decoded` is empty afterwards the payload is Bytes, which is what std::get below relies on.
  if (!body_view(call, decoded)) return call.answer->error(engine_error("invalid", "expected the package"));
  auto program = find_addon_program(*d);
  if (!program) return call.answer->error(engine_error("not_found", "the program is not on this computer"));
  // Kept for after the answer, taken from the call rather than copied.
  auto body = std::make_shared<Bytes>(decoded ? std::move(*decoded) : std::move(std::get<Bytes>(call.payload)));
  // The answer may come long after this call is gone, so the callback owns copies and shares the
  // body. The program is the one found before the question, so what the person allowed is what
  // gets started.
  addon_consent(c, call.window, *d, shown, program->name,
                [&c, d = *d, settings = *settings, program = *program, body, answer = call.answer](Status consent) {
                  if (!consent) return answer->error(consent.error());
                  addon_start_allowed(c, d, settings, program, *body, *answer);
                });
}

// The plate is an STL file: at least its 84-byte header and count, at most 1 GiB.
constexpr std::size_t plate_min = 84;
constexpr std::size_t plate_max = std::size_t(1) << 30;

// Serves slicers only and refuses other kinds of engine. It goes from the description to the
// plate, the program and the prepared job, and makes a folder last, so that earlier refusals have
// nothing to clean up.
void start(EngineCommands& c, CommandCall& call) {
  auto parsed = json_header(call, "x-kl-engine");
  if (!parsed) return call.answer->error(engine_error("invalid", "missing job"));
  Json& description = *parsed;
  if (!description.is_object() || !description.contains("engine") || !description["engine"].is_string())
    return call.answer->error(engine_error("invalid", "missing engine"));
  const EngineEntry* entry = engine_by_id(description["engine"].get<std::string>());
  if (!entry) return call.answer->error(engine_error("unknown_engine", "no such engine"));
  if (entry->kind != EngineKind::slicer)
    return call.answer->error(engine_error("invalid", "that engine does not render here"));
  // Missing settings become a null pointer rather than an error here; check_settings judges the
  // resulting pairs.
  auto settings = description.find("settings");
  SettingsPairs pairs = settings_pairs(settings == description.end() ? nullptr : &*settings);
  if (auto checked = c.routes.check_settings(pairs); !checked) return call.answer->error(checked.error());
  std::optional<Bytes> decoded;
  auto body = body_view(call, decoded);
  if (!body) return call.answer->error(engine_error("invalid", "expected the plate"));
  auto plate = *body;
  if (plate.size() < plate_min || plate.size() > plate_max)
    return call.answer->error(engine_error("invalid", "the plate is not a sensible size"));
  auto found = find_engine(*entry, c.places);
  // find_engine's own reason serves as the error code, so the page learns why the engine cannot be
  // used.
  if (!found.found) return call.answer->error(engine_error(found.why, std::string(entry->name) + " is not available"));
  // Yields the extra files, the arguments and the output that are used below. Done before the
  // folder is made, so a refusal leaves nothing on disk.
  auto job = c.routes.prepare(*entry, pairs, found.path);
  if (!job) return call.answer->error(job.error());
  // Refused before any folder is made.
  if (auto room = c.jobs.room_for_job(); !room) return call.answer->error(room.error());
  auto folder = c.jobs.make_job_folder();
  if (!folder) return call.answer->error(folder.error());
  auto filled = write_file_atomically(*folder + "/plate.stl", plate, FileMode{0600, false});
  // The condition on `filled` stops at the first failed write and skips the loop if the plate
  // itself failed, so one test below covers all the files.
  for (std::size_t i = 0; filled && i < job->files.size(); ++i)
    filled = write_file_atomically(*folder + "/" + job->files[i].first, job->files[i].second, FileMode{0600, false});
  if (!filled) {
    remove_job_folder(*folder);
    return call.answer->error(engine_error("job_failed", filled.error()));
  }
  // The room may have been taken since it was asked for, so the folder is removed on this path
  // too.
  auto registered = c.jobs.register_job(*folder, JobKind::slicer);
  if (!registered) {
    remove_job_folder(*folder);
    return call.answer->error(registered.error());
  }
  // Unlike an add-on job, a slicer job also names the output expected of it.
  c.jobs.start(registered->second, found.path, job->args, c.slicer_deadline, job->output);
  call.answer->json_text(number_reply(registered->first));
}

// The last column says where a handler runs. Handlers marked blocking may read and write files.
// Those marked task open a dialog and return, and move their file work to the pool. Those on the
// event loop must stay brief and leave the disk alone, since other work waits for them.
const CommandRow<EngineCommands> rows[] = {
    {"kl_engine_list", list, Runs::blocking},
    {"kl_engine_find", find, Runs::blocking},
    {"kl_engine_pick", pick, Runs::task},
    {"kl_engine_forget", forget, Runs::blocking},
    {"kl_engine_status", status, Runs::event_loop},
    {"kl_engine_cancel", cancel, Runs::event_loop},
    {"kl_engine_result", result, Runs::blocking},
    {"kl_engine_project", project, Runs::blocking},
    {"kl_engine_project_pick", project_pick, Runs::task},
    {"kl_engine_send", send, Runs::blocking},
    {"kl_engine_start", start, Runs::blocking},
    {"kl_engine_open_list", open_list, Runs::blocking},
    {"kl_engine_open", open, Runs::blocking},
    {"kl_engine_bambu_connect", bambu_connect, Runs::blocking},
    {"kl_engine_addon_find", addon_find, Runs::blocking},
    {"kl_engine_addon_pick", addon_pick, Runs::task},
    {"kl_engine_addon_start", addon_start, Runs::blocking},
};

}  // namespace

// Handlers and their callbacks refer to the context, so it must outlive the entries and any dialog
// still open.
std::vector<CommandEntry> engine_commands(EngineCommands& context) {
  return bind_commands<EngineCommands>(context, rows);
}

// Gives the start command alone, with the same handler as in the table. engine_commands includes
// it already, so registering both results together would bring the same name twice.
CommandEntry engine_start_command(EngineCommands& context) {
  const CommandRow<EngineCommands> row[] = {{"kl_engine_start", start, Runs::blocking}};
  return bind_commands<EngineCommands>(context, row).front();
}

}  // namespace kl
