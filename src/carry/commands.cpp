/*
 * Moves older apps' data into the hub through four commands that build on each other. The plan
 * copies each planned profile and opens a hidden reader on the copy; the reader puts its text into
 * the carry state, and the hub page is told the slug. The hub then takes the text and reports
 * done, which merges old grants, records the outcome and clears away copy and window. Put answers
 * only the reader of the slug it names, the others only the hub window.
 */
#include "carry/commands.hpp"

#include <algorithm>
#include <filesystem>

#include "kl/build_config.hpp"

#include "base/fs.hpp"
#include "base/labels.hpp"
#include "core/app_slugs.hpp"
#include "core/config.hpp"
#include "files/grants.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

constexpr std::string_view not_allowed = "not_allowed";
// grants.json is small; a larger file is not an older app's list.
constexpr std::uint64_t max_old_grants_bytes = settings_file_max_bytes;

std::string reader_label(std::string_view slug) { return "carry-" + std::string(slug); }

void remove_copy(const CarryState& carry, std::string_view slug) {
  auto copy = carry.copy_of(slug);
  if (!copy) return;
  std::error_code ec;
  std::filesystem::remove_all(*copy, ec);
}

// The window is looked up by its label when the posted work runs, so one that has closed meanwhile
// is simply not found.
void close_window(platform::App& app, const std::string& label) {
  app.post([&app, label] {
    if (auto* w = app.window(label)) w->close();
  });
}

// The answer lists the slugs whose reader window was created; one whose copy failed is left out,
// with the error kept in its record.
void plan(CarryCommands& c, CommandCall& call) {
  if (call.window != hub_label) return call.answer->error(std::string(not_allowed));
  Json started = Json::array();
  for (const auto& entry : c.carry.take_plan()) {
    // Counted before the copy, so that an attempt cut short by the program's end still uses up a
    // try.
    c.carry.change_record(entry.slug, [](CarryRecord& r) { ++r.tries; });
    auto copy = c.carry.copy_of(entry.slug);
    if (!copy) continue;
    std::error_code ec;
    // Clears what an earlier attempt left: the copying overwrites files but removes none that the
    // source no longer has.
    std::filesystem::remove_all(*copy, ec);
    std::uint64_t total = 0;
    if (auto copied = copy_profile(entry.profile, *copy, total); !copied) {
      c.carry.change_record(entry.slug, [&](CarryRecord& r) {
        r.result = nlohmann::ordered_json::object();
        r.result["error"] = copied.error();
      });
      remove_copy(c.carry, entry.slug);
      continue;
    }
    // The path of the old grants file waits under its own key, apart from the page data under the
    // bare slug, until done takes it.
    c.carry.hand("grants:" + entry.slug, entry.grants);
    bool built = false;
    c.app.run_sync([&] { built = c.app.create_window(carry_reader_window(entry.slug, *copy)).ok(); });
    if (built) started.push_back(entry.slug);
  }
  call.answer->json(started);
}

void put(CarryCommands& c, CommandCall& call) {
  auto slug = args::required<std::string>(call, "slug");
  if (!slug) return;
  auto data = args::required<std::string>(call, "data");
  if (!data) return;
  if (call.window != reader_label(*slug)) return call.answer->error(std::string(not_allowed));
  // Stored before the hub is told, so that its take finds the text.
  c.carry.hand(*slug, std::move(*data));
  if (auto* hub = c.app.window(hub_label)) hub->eval("window.__klCarry&&window.__klCarry(" + Json(*slug).dump() + ")");
  call.answer->null();
  // The reader's own call is still being answered: it goes once that is done.
  close_window(c.app, call.window);
}

void take(CarryCommands& c, CommandCall& call) {
  auto slug = args::required<std::string>(call, "slug");
  if (!slug) return;
  if (call.window != hub_label) return call.answer->error(std::string(not_allowed));
  auto text = c.carry.take_handed(*slug);
  if (!text) return call.answer->null();
  call.answer->json(Json(*text));
}

// An old list that cannot be read or parsed counts as no grants and does not fail the carry-over.
std::size_t merge_old_grants(Grants& grants, const std::string& path) {
  auto bytes = read_whole_file(path, max_old_grants_bytes, "too large");
  if (!bytes) return 0;
  auto older = read_grant_list(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!older) return 0;
  std::size_t n = 0;
  grants.change_if([&](GrantList& current) {
    n = merge_grants(current, *older);
    return n > 0;
  });
  return n;
}

void done(CarryCommands& c, CommandCall& call) {
  auto slug = args::required<std::string>(call, "slug");
  if (!slug) return;
  auto ok = args::required<bool>(call, "ok");
  if (!ok) return;
  auto result = args::required<Json>(call, "result");
  if (!result) return;
  if (call.window != hub_label || !is_app_slug(*slug)) return call.answer->error(std::string(not_allowed));
  if (!result_fits_carried(*result)) return call.answer->error("invalid: the result is too large or nested too deep");
  // Taken even when the page reports a failure, so the path does not linger; a repeated done finds
  // none and merges nothing.
  auto old_grants = c.carry.take_handed("grants:" + *slug);
  std::size_t n = 0;
  if (*ok && old_grants) n = merge_old_grants(c.grants, *old_grants);
  c.carry.change_record(*slug, [&](CarryRecord& r) {
    // A false `ok` leaves the record open, so a later start may plan this slug again while tries
    // remain.
    r.done = *ok;
    r.result = nlohmann::ordered_json::object();
    r.result["grants"] = n;
    r.result["page"] = nlohmann::ordered_json(*result);
  });
  remove_copy(c.carry, *slug);
  close_window(c.app, reader_label(*slug));
  call.answer->null();
}

// The plan copies up to 2 GiB and done may remove as much and write grants.json: both
// wait on the disk. Put and take only pass texts.
constexpr CommandRow<CarryCommands> rows[] = {
    {"kl_carry_plan", plan, Runs::blocking},
    {"kl_carry_put", put, Runs::event_loop},
    {"kl_carry_take", take, Runs::event_loop},
    {"kl_carry_done", done, Runs::blocking},
};

}  // namespace

platform::WindowOptions carry_reader_window(const std::string& slug, const std::string& copy) {
  platform::WindowOptions o;
  o.label = reader_label(slug);
  o.url = start_url(".shell/carry.html?read=" + slug);
  o.title = build::product_name;
  o.visible = false;
  o.data_dir = copy;
  return o;
}

std::size_t merge_grants(GrantList& current, const GrantList& older) {
  std::size_t n = 0;
  // Entries already listed count towards the cap: with 3 listed and a cap of 5, at most 2 are
  // appended. Each appended entry is searched too, so a duplicate within the older list goes in
  // once.
  auto take = [&n](std::vector<std::string>& into, const std::vector<std::string>& from, std::size_t cap) {
    for (const auto& entry : from) {
      if (into.size() >= cap) break;
      if (std::find(into.begin(), into.end(), entry) != into.end()) continue;
      auto key = grant_key(entry);
      // Only an entry that equals its own key is taken; one without a key, or with a different
      // one, is left out.
      if (!key || *key != entry) continue;
      into.push_back(entry);
      ++n;
    }
  };
  take(current.files, older.files, max_file_grants);
  take(current.dirs, older.dirs, max_folder_grants);
  return n;
}

std::vector<CommandEntry> carry_commands(CarryCommands& context) { return bind_commands<CarryCommands>(context, rows); }

}  // namespace kl
