#pragma once
// The update check: ask the feed, record what it offered, ask the person, then open the
// download page (a copy that cannot replace itself) or download, verify and install the
// new program and restart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/app.hpp"
#include "platform/http.hpp"
#include "updates/state.hpp"

namespace kl {

class Runtime;

// One release the feed offers for this platform.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string platform;  // the key it was found under
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
};

// "linux-<arch>-<edition>", then "linux-<arch>"; only the second without an edition.
std::vector<std::string> platform_keys(std::string_view arch, std::string_view edition);

// A feed answer: 204 offers nothing; 200 carries a release record. Failures are texts
// with their code ("feed: …", "no_build: …", "network: …").
Result<std::optional<UpdateOffer>> read_feed(const platform::HttpReply& reply, std::span<const std::string> keys);

// True unless major, minor, patch, pre-release and build parts are all equal; none when
// either is not a version.
std::optional<bool> version_differs(std::string_view running, std::string_view offered);

// What the signature covers: the version, the platform key and the package's SHA-512.
std::string signed_statement(std::string_view version, std::string_view platform, std::string_view sha512_hex);

// Checks the feed's `signature` text for this package; "signature: …" for each way it fails.
Status verify_update_signature(std::string_view key_base64, std::string_view signature, const UpdateOffer& offer,
                               std::string_view sha512_hex);

// Packages are programs, never larger than this.
inline constexpr std::uint64_t update_package_max_bytes = std::uint64_t(1) << 30;
// The share of the blocking pool that the check's waits on the feed and the package take.
inline constexpr OutsideShare updates_share{"updates"};

// How long a package download may take. A package is large, so no short bound on the
// whole fits every line; a floor on the pace ends a download that has all but stopped
// (a byte now and then) within a minute, and a cap that grows with the package's size
// ends one that crawls just above the floor. Either way the check ends and is not busy.
struct DownloadBounds {
  // Each stretch of `floor_window` must bring at least this many bytes a second.
  std::uint64_t floor_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds floor_window{std::chrono::minutes(1)};
  // The whole download: `base` plus the package's size at `cap_pace` bytes a second.
  std::chrono::milliseconds base{std::chrono::minutes(10)};
  std::uint64_t cap_pace = 64 * 1024;
};
// The whole download's cap for a package of `size` bytes.
std::chrono::milliseconds download_cap(const DownloadBounds& bounds, std::uint64_t size);

// Downloads the package within `bounds`, verifies it, and replaces `program` with it
// through the atomic writer (mode 0755, whatever the umask). On any failure the new file
// is removed and `program` is whole.
Status install_update(const UpdateOffer& offer, const std::string& key, const std::string& program,
                      bool allow_loopback_http, const std::atomic<bool>& stopping, const DownloadBounds& bounds = {});

// What a check needs besides the state.
struct UpdateCheck {
  platform::App& app;
  // Where the check goes on after the person answered (the download waits on the network).
  Runtime& runtime;
  Updates& updates;
  std::string name;  // the product name in the boxes
  std::string site;  // the website's base address
  // The program an install replaces ($APPIMAGE).
  std::string program;
  // Called after an install: the shell ends and runs `program` again.
  std::function<void()> restart;
  // Set when the shell stops: a download ends, and nothing is installed any more.
  std::atomic<bool> stopping{false};
  // The feed's whole fetch, redirects included. The record is a few kilobytes, so two
  // minutes is slack even on a poor line; without it a feed sending a byte now and then
  // would keep every check, the automatic one too, "busy".
  std::chrono::milliseconds feed_deadline{std::chrono::minutes(2)};
  // The package's download; shortened only by tests.
  DownloadBounds download;
};

// The answer ("off", "busy", "current", "download", "declined"; none after an install),
// or the failure text.
using CheckDone = std::function<void(Result<std::optional<std::string>>)>;
// Runs the check on the calling thread up to the question box, and returns while the box
// is open: nothing waits for the person. `done` gets the answer once: on the calling
// thread when no box was needed, else on the blocking pool after the answer (the box
// answered by the shell's end counts as "Not now").
void check_for_update(UpdateCheck& check, bool asked, CheckDone done);

// Question box with the action button and "Not now"; `answered` gets true only for the
// action, on the event loop.
void ask_update(platform::App& app, const std::string& title, const std::string& text, const std::string& action,
                std::function<void(bool)> answered);
void show_no_update(platform::App& app, const std::string& name, const std::string& version);

void record_last_check(Updates& updates, std::string outcome, std::string latest, std::string notes, bool asked);

}  // namespace kl
