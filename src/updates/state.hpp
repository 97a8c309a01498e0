#pragma once
// What the updater knows between checks: the settings from shell.json, whether this copy
// has an update source and of which kind, the person's choice and the last check (kept in
// updates.json), and the update log beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace kl {

// The `updates` object of shell.json; every key optional, other keys ignored.
struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;
  std::string edition;
  bool auto_check = true;  // `auto`
  bool test = false;
};
// None when `updates` is absent or null, or a known key has another type.
std::optional<UpdateConfig> parse_update_config(const std::optional<nlohmann::json>& updates);

// `package` belongs to store packages, which this build never is.
enum class UpdateSource { feed, notify, package };
std::string_view source_text(UpdateSource source);

// What decides the source besides the settings.
struct SourceFacts {
  bool portable = false;
  // Only an AppImage is one file the updater can replace.
  bool replaces_program = false;
  // Only a build configured for tests takes the key from shell.json and honours `test`.
  bool test_build = false;
  std::string_view built_in_key;
};

// The key update signatures are checked with; empty when there is none.
std::string signing_key(const UpdateConfig& config, const SourceFacts& facts);
std::optional<UpdateSource> update_source(const std::optional<UpdateConfig>& config, const SourceFacts& facts);

struct LastCheck {
  std::uint64_t at = 0;
  std::string outcome;
  std::string latest;
  std::string notes;
  bool asked = false;
  std::string detail;
  bool operator==(const LastCheck&) const = default;
};

// The content of updates.json.
struct Prefs {
  std::optional<bool> auto_check;  // `auto`: the person's choice, none before one
  std::optional<LastCheck> last;
  bool operator==(const Prefs&) const = default;
};

// None for text that is not one valid record (a key twice, a value of another type).
std::optional<Prefs> parse_update_prefs(std::string_view text);
// Compact: {"auto":…,"last":{"at":…,"outcome":…,"latest":…,"notes":…,"asked":…,"detail":…}}.
std::string update_prefs_text(const Prefs& prefs);
nlohmann::ordered_json last_check_json(const std::optional<LastCheck>& last);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
using WallClock = std::function<std::uint64_t()>;

// "1.2.3.0" -> "1.2.3"; anything else unchanged.
std::string normalize_version(std::string_view version);

class Updates {
 public:
  Updates(std::optional<UpdateConfig> config, std::optional<UpdateSource> source, std::string key,
          std::optional<std::string> prefs_path, std::string version, WallClock wall = now_ms);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  const std::optional<UpdateConfig> config;
  const std::optional<UpdateSource> source;
  // The key signatures are checked with (see `signing_key`).
  const std::string key;
  const std::optional<std::string> prefs_path;
  // The running version.
  const std::string version;
  const WallClock wall;

  Prefs prefs() const;
  // Changes the prefs under the prefs lock and, when `change` answers true, saves them
  // before the lock is released.
  void change_prefs(const std::function<bool(Prefs&)>& change);

  // Sets the busy flag; false when a check already holds it.
  bool begin_check();
  void end_check();

  // The status record pages read, keys in their order: busy, then prefs, held together.
  nlohmann::ordered_json status() const;

 private:
  mutable std::mutex prefs_mutex_;
  Prefs prefs_;
  mutable std::mutex busy_mutex_;
  bool busy_ = false;
};

// The settings, the source this copy has and the saved prefs, then `mark_installed`.
std::unique_ptr<Updates> build_update_state(const ShellConfig& config);
// The same with everything the process would look up given.
std::unique_ptr<Updates> make_updates(const ShellConfig& config, const SourceFacts& facts,
                                      std::optional<std::string> prefs_path, std::string version,
                                      WallClock wall = now_ms);

// An "installing" record whose version is now running becomes "installed" and is logged.
void mark_installed(Updates& updates);

bool auto_update_allowed(const Updates& updates);
// The edition named in the feed address and the status.
std::string update_edition(const Updates& updates);

// Replaces updates.json whole; failures are ignored.
void save_update_prefs(const Updates& updates, const Prefs& prefs);

inline constexpr std::size_t updates_log_max_bytes = 65536;
// One line "<seconds> <text>\n"; an older half past the size rule is dropped first.
void append_updates_log(const Updates& updates, std::string_view text);
// The log's new content from its old content and the new line.
std::string cut_updates_log(std::string_view old_text, std::string_view line);

}  // namespace kl
