/*
 * Turns the `updates` settings and facts about the running copy into one `Updates` object, and
 * keeps the person's choice and the last check in a JSON file with a text log beside it.
 * `make_updates` derives the source and the key from the settings, the constructor loads the saved
 * prefs, and then `mark_installed` settles an install that has just restarted. Later changes go
 * through `change_prefs`, which edits and saves under the prefs lock. Without a prefs path the
 * state lives in memory alone, and neither the record nor the log is written.
 */
#include "updates/state.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "kl/build_config.hpp"

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "core/edition.hpp"

namespace kl {

using nlohmann::json;

namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A key twice at any depth makes the file invalid; the JSON library would keep the last.
std::optional<json> parse_unique(std::string_view text) {
  auto v = parse_json_unique_keys(text);
  // The parser can answer none or a discarded value; both become none, so callers have one failure
  // to test.
  if (!v || v->is_discarded()) return std::nullopt;
  return v;
}

// A missing key succeeds and leaves `out` at its default; a present key of another type fails,
// null included.
template <class T>
bool take(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    // The parser stores whole numbers from zero up as unsigned, so -5 and 1.5 are refused here
    // rather than converted.
    if (!it->is_number_unsigned()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::optional<UpdateConfig> parse_update_config(const std::optional<json>& updates) {
  if (!updates || !updates->is_object()) return std::nullopt;
  UpdateConfig c;
  const json& v = *updates;
  // One mistyped key drops the whole object: "auto": "no" ends in no update source, not in the
  // default of true.
  if (!take(v, "endpoint", c.endpoint) || !take(v, "pubkey", c.pubkey) || !take(v, "edition", c.edition) ||
      !take(v, "auto", c.auto_check) || !take(v, "test", c.test))
    return std::nullopt;
  return c;
}

std::string_view source_text(UpdateSource source) {
  switch (source) {
    case UpdateSource::feed:
      return "feed";
    case UpdateSource::notify:
      return "notify";
    case UpdateSource::package:
      return "package";
  }
  return "feed";
}

// The trimmed view is copied, so the result outlives both arguments. A key of blanks alone comes
// out empty, which `update_source` takes as no source.
std::string signing_key(const UpdateConfig& config, const SourceFacts& facts) {
  // A release build checks signatures only with its own key: shell.json sits beside the
  // program and anyone who can write it must not be able to name the key too.
  return std::string(trimmed(facts.test_build ? std::string_view(config.pubkey) : facts.built_in_key));
}

std::optional<UpdateSource> update_source(const std::optional<UpdateConfig>& config, const SourceFacts& facts) {
  if (!config) return std::nullopt;
  const std::string_view endpoint = config->endpoint;
  // Plain http needs the setting, a test build and a loopback address together. The colon ends the
  // host, so a longer name that merely begins with "localhost" does not match.
  const bool test_feed = config->test && facts.test_build &&
                         (starts_with(endpoint, "http://127.0.0.1:") || starts_with(endpoint, "http://localhost:"));
  if (!starts_with(endpoint, "https://") && !test_feed) return std::nullopt;
  // The settings must name a key even where the built-in one does the checking; without `pubkey`
  // the copy has no source.
  if (trimmed(config->pubkey).empty() || signing_key(*config, facts).empty()) return std::nullopt;
  // A portable copy is only notified, even when its program could be replaced.
  return facts.portable || !facts.replaces_program ? UpdateSource::notify : UpdateSource::feed;
}

nlohmann::ordered_json last_check_json(const std::optional<LastCheck>& last) {
  if (!last) return nullptr;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["at"] = last->at;
  o["outcome"] = last->outcome;
  o["latest"] = last->latest;
  o["notes"] = last->notes;
  o["asked"] = last->asked;
  o["detail"] = last->detail;
  return o;
}

std::optional<Prefs> parse_update_prefs(std::string_view text) {
  auto v = parse_unique(text);
  if (!v || !v->is_object()) return std::nullopt;
  Prefs p;
  // Null counts as absent for "auto" and "last", because that is how `update_prefs_text` writes an
  // empty one. Inside "last" a null is a mistyped value.
  if (auto it = v->find("auto"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.auto_check = it->get<bool>();
  }
  if (auto it = v->find("last"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    LastCheck l;
    if (!take(*it, "at", l.at) || !take(*it, "outcome", l.outcome) || !take(*it, "latest", l.latest) ||
        !take(*it, "notes", l.notes) || !take(*it, "asked", l.asked) || !take(*it, "detail", l.detail))
      return std::nullopt;
    p.last = std::move(l);
  }
  return p;
}

std::string update_prefs_text(const Prefs& prefs) {
  // Written by hand so the keys keep the order the file's readers expect.
  json auto_check = prefs.auto_check ? json(*prefs.auto_check) : json(nullptr);
  std::string out = "{\"auto\":" + auto_check.dump() + ",\"last\":";
  if (!prefs.last) return out + "null}";
  const LastCheck& l = *prefs.last;
  // By default `dump` throws on invalid UTF-8; replacing the bad bytes lets a record with broken
  // notes still be saved.
  const auto text = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
  out += "{\"at\":" + std::to_string(l.at) + ",\"outcome\":" + text(l.outcome) + ",\"latest\":" + text(l.latest) +
         ",\"notes\":" + text(l.notes) + ",\"asked\":" + (l.asked ? "true" : "false") +
         ",\"detail\":" + text(l.detail) + "}}";
  return out;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::string normalize_version(std::string_view version) {
  if (version.size() >= 2 && version.ends_with(".0")) {
    const auto head = version.substr(0, version.size() - 2);
    if (std::count(head.begin(), head.end(), '.') == 2) return std::string(head);
  }
  return std::string(version);
}

Updates::Updates(std::optional<UpdateConfig> config, std::optional<UpdateSource> source, std::string key,
                 std::optional<std::string> prefs_path, std::string version, WallClock wall)
    : config(std::move(config)),
      source(source),
      key(std::move(key)),
      prefs_path(std::move(prefs_path)),
      version(std::move(version)),
      wall(std::move(wall)) {
  // `this->` matters: the parameter of the same name has already been moved from.
  if (this->prefs_path)
    if (auto text = read_settings_text(*this->prefs_path)) {
      // An unusable file leaves the default prefs, and the next save replaces it whole.
      if (auto read = parse_update_prefs(*text))
        prefs_ = std::move(*read);
      else
        log_unusable_file(*this->prefs_path, "not JSON within the settings bounds, a key twice or a mistyped value");
    }
}

Prefs Updates::prefs() const {
  std::lock_guard g(prefs_mutex_);
  return prefs_;
}

// `change` runs with the lock held, so it must not call `prefs`, `status` or `change_prefs`. If it
// answers false, its edits stay in memory unsaved.
void Updates::change_prefs(const std::function<bool(Prefs&)>& change) {
  std::lock_guard g(prefs_mutex_);
  if (change(prefs_)) save_update_prefs(*this, prefs_);
}

// Test and set happen under one lock, so of two simultaneous callers one gets true. Only that one
// may call `end_check`, which clears the flag whoever calls it.
bool Updates::begin_check() {
  std::lock_guard g(busy_mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void Updates::end_check() {
  std::lock_guard g(busy_mutex_);
  busy_ = false;
}

nlohmann::ordered_json Updates::status() const {
  // Code that needs both locks must take them in this order, or two threads could each wait for
  // the other.
  std::lock_guard b(busy_mutex_);
  std::lock_guard p(prefs_mutex_);
  const bool has_source = source.has_value();
  const bool allowed_source = source == UpdateSource::feed || source == UpdateSource::notify;
  // The saved choice beats the setting, and the setting beats the default of true; without a
  // source the answer is false whatever they say.
  const bool allowed = allowed_source && (prefs_.auto_check ? *prefs_.auto_check : config ? config->auto_check : true);
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["available"] = has_source;
  o["auto"] = allowed;
  o["autoAllowed"] = allowed_source;
  o["source"] = source ? nlohmann::ordered_json(std::string(source_text(*source))) : nullptr;
  o["route"] = nullptr;
  o["edition"] = update_edition(*this);
  o["version"] = version;
  o["platform"] = build::os_name;
  o["busy"] = busy_;
  o["last"] = last_check_json(prefs_.last);
  o["flatpak"] = false;
  return o;
}

std::unique_ptr<Updates> make_updates(const ShellConfig& config, const SourceFacts& facts,
                                      std::optional<std::string> prefs_path, std::string version, WallClock wall) {
  auto update_config = parse_update_config(config.updates);
  auto source = update_source(update_config, facts);
  // A source exists only when the settings parsed, so the dereference holds. The key must be taken
  // before the settings are moved below.
  std::string key = source ? signing_key(*update_config, facts) : std::string();
  auto updates = std::make_unique<Updates>(std::move(update_config), source, std::move(key), std::move(prefs_path),
                                           std::move(version), std::move(wall));
  mark_installed(*updates);
  return updates;
}

std::unique_ptr<Updates> build_update_state(const ShellConfig& config) {
  SourceFacts facts;
  facts.portable = portable_folder().has_value();
  facts.replaces_program = updater_replaces_program(running_edition());
  facts.test_build = build::test_build;
  facts.built_in_key = build::update_pubkey;
  return make_updates(config, facts, data_path("updates.json"), build::version);
}

void mark_installed(Updates& updates) {
  bool arrived = false;
  updates.change_prefs([&](Prefs& p) {
    arrived = p.last && p.last->outcome == "installing" &&
              normalize_version(p.last->latest) == normalize_version(updates.version);
    if (arrived) p.last->outcome = "installed";
    return arrived;
  });
  // Logged after `change_prefs` returns, so the prefs lock is not held during this file work.
  if (arrived) append_updates_log(updates, "updated to " + updates.version);
}

// Goes through `status`, so it takes both locks and must not be called inside a `change_prefs`
// callback.
bool auto_update_allowed(const Updates& updates) { return updates.status()["auto"].get<bool>(); }

std::string update_edition(const Updates& updates) {
  if (!updates.config || updates.config->edition.empty()) return {};
  // "linux" stands for whichever edition is running; another name passes through as written.
  if (updates.config->edition == "linux") return std::string(edition_name(running_edition()));
  return updates.config->edition;
}

// `change_prefs` calls this with the lock held, so the prefs come as an argument; reading them
// through `updates.prefs()` would lock the same mutex twice.
void save_update_prefs(const Updates& updates, const Prefs& prefs) {
  if (!updates.prefs_path) return;
  (void)write_file_atomically(*updates.prefs_path, update_prefs_text(prefs), {}, TempFile::named);
}

std::string cut_updates_log(std::string_view old_text, std::string_view line) {
  std::string_view kept = old_text;
  // The limit is tested before the new line is added, so the result can exceed it by that line.
  if (kept.size() > updates_log_max_bytes) {
    std::size_t middle = kept.size() / 2;
    // Cutting after a line end keeps whole entries: with 70000 bytes and a line end at 35010, the
    // first 35011 go and 34989 stay.
    if (auto feed = kept.find('\n', middle); feed != std::string_view::npos) {
      kept.remove_prefix(feed + 1);
    } else {
      // From the first character boundary at or after the middle.
      kept = utf8_tail(kept, kept.size() - middle);
    }
  }
  std::string out(kept);
  out += line;
  return out;
}

void append_updates_log(const Updates& updates, std::string_view text) {
  if (!updates.prefs_path) return;
  std::string line = std::to_string(updates.wall() / 1000) + " ";
  // Line ends inside the text become spaces, so one entry stays one line.
  for (char c : text) line += c == '\n' ? ' ' : c;
  line += '\n';
  const std::string path = std::filesystem::path(*updates.prefs_path).replace_filename("updates.log").string();
  std::string old = read_file_text(path).value_or("");
  // An old log that is not valid UTF-8 is dropped whole, and the new one starts with this line.
  if (!valid_utf8(old)) old.clear();
  (void)write_file_atomically(path, cut_updates_log(old, line), {}, TempFile::named);
}

}  // namespace kl
