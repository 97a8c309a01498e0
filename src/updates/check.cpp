/*
 * Finds out whether the feed offers another version, asks the person, and then either opens the
 * download page or replaces the program file. check_for_update claims the single running check and
 * hands over to check_offer_and_install, which fetches and reads the feed and shows the dialog;
 * the answer continues in `answered` on the blocking pool, where install_update downloads,
 * verifies and writes. Failures travel as "code: detail" texts and are split and recorded in one
 * place at the end. The shared state is Updates, whose last-check record is rewritten as the check
 * moves on, and the UpdateCheck, which must outlive the dialog and the queued work.
 */
#include "updates/check.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "kl/build_config.hpp"

#include "base/fs.hpp"
#include "base/json_strict.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kl {

using nlohmann::json;

namespace {

constexpr int feed_max_depth = 8;
constexpr std::uint64_t feed_max_bytes = 1 << 20;

// https always; plain http only to a test feed on this machine.
bool transport_allowed(const std::string& url, bool allow_loopback_http) {
  if (starts_with(url, "https://")) return true;
  // These prefixes end in the colon before a port, so a loopback address without a port is
  // refused.
  return allow_loopback_http && (starts_with(url, "http://127.0.0.1:") || starts_with(url, "http://localhost:"));
}

// Compared for equality over all five fields, so 1.2.0, 1.2.0-rc.1 and 1.2.0+b1 are three
// different versions.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const Version&) const = default;
};

std::optional<std::uint64_t> number(std::string_view s) {
  // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum below
  // can't overflow. "0" passes, "01" does not.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

// Letters, digits, "-" and "." with no empty part between dots: "rc.1" passes; "", ".1" and "a..b"
// do not.
bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

std::optional<Version> parse_version(std::string_view s) {
  Version v;
  // The build part is cut off first because it may hold a dash of its own: "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre "rc.1", then the numbers. Looking for the dash first would go wrong on
  // "1.2.3+b-7".
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.build = s.substr(plus + 1);
    if (!identifiers(v.build)) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    if (!identifiers(v.pre)) return std::nullopt;
    s = s.substr(0, dash);
  }
  const auto d1 = s.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(s.substr(0, d1)), b = number(s.substr(d1 + 1, d2 - d1 - 1)), c = number(s.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

std::optional<std::string> text_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Bytes> from_base64(std::string_view text) {
  // Room for 3 bytes per 4 characters, plus 3 for an incomplete last group: 88 characters get 69
  // bytes, of which a 64-byte signature uses 64.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // With no ignored characters and no end pointer, the whole text must be base64; a trailing
  // newline is already an error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string hex(std::span<const unsigned char> bytes) {
  // sodium_bin2hex also writes a terminating zero, which needs the extra character and is taken
  // off again below.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// How one fetch is bounded beside the client's own rule, which ends only a stretch in
// which nothing arrives: a peer sending a byte now and then would hold the fetch.
struct FetchBounds {
  // All hops together.
  std::chrono::milliseconds total;
  // The pace floor of each hop (none while 0).
  std::uint64_t floor_bytes_per_second = 0;
  std::chrono::milliseconds floor_window{0};
};

// Fetches with the one HTTP client, following at most a few redirects, each of them over
// an allowed transport: the client itself never follows one.
Result<platform::HttpReply> fetch(const std::string& url, std::uint64_t cap, bool allow_loopback_http,
                                  const std::atomic<bool>& stopping, const FetchBounds& bounds) {
  platform::HttpClientOptions options;
  options.user_agent = std::string(build::product_name) + "/" + build::version;
  options.body_cap = cap;
  options.cancelled = [&stopping] { return stopping.load(); };
  options.low_speed_bytes = bounds.floor_bytes_per_second;
  options.low_speed_time = bounds.floor_window;
  // One deadline covers all hops, and each hop gets what is left of it, so a chain of redirects
  // can't add up to several full timeouts.
  const auto deadline = std::chrono::steady_clock::now() + bounds.total;
  std::string at = url;
  // Five requests at most, so four redirects are followed and a fifth ends in the error after the
  // loop.
  for (int hop = 0; hop < 5; ++hop) {
    // Tested on every hop, because a redirect may name an address with another scheme.
    if (!transport_allowed(at, allow_loopback_http)) return fail("feed: the address does not use https");
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("network: timed out after " + std::to_string(bounds.total.count()) + " ms");
    options.total_timeout = left;
    platform::HttpClient client(options);
    platform::HttpRequest request;
    request.url = at;
    auto reply = client.send(request);
    if (!reply) return fail("network: " + reply.error());
    // Everything but a redirect goes back to the caller, error statuses included; the callers test
    // the status themselves.
    if (reply->status < 300 || reply->status >= 400 || reply->status == 304) return reply;
    const std::string* location = reply->header("location");
    if (!location) return fail("network: a redirect without a location");
    if (starts_with(*location, "/")) {
      auto parsed = parse_url(at);
      // The search for the end of the host starts behind "://": for "https" that is position 8.
      // Without a later slash it finds nothing, and the whole address is kept as the origin.
      const auto origin_end = at.find('/', parsed ? parsed->scheme.size() + 3 : 0);
      at = at.substr(0, origin_end) + *location;
    } else {
      // Taken as a full address. A relative one without a leading slash then fails the transport
      // test of the next hop.
      at = *location;
    }
  }
  return fail("network: too many redirects");
}

}  // namespace

// The more exact key comes first, since read_feed takes the first one the feed has: arch "x86_64"
// with edition "a" gives "linux-x86_64-a", then "linux-x86_64". The list has at least one key,
// which read_feed's last error relies on.
std::vector<std::string> platform_keys(std::string_view arch, std::string_view edition) {
  const std::string base = "linux-" + std::string(arch);
  if (edition.empty()) return {base};
  return {base + "-" + std::string(edition), base};
}

Result<std::optional<UpdateOffer>> read_feed(const platform::HttpReply& reply, std::span<const std::string> keys) {
  // An empty offer is a success that means there is nothing new; a record without a fitting
  // package is an error.
  if (reply.status == 204) return std::optional<UpdateOffer>{};
  if (reply.status != 200) return fail("network: the feed answered " + platform::status_text(reply.status));
  if (reply.body_over_cap) return fail("feed: the feed answer is too large");
  const std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  auto record = parse_json_within(text, {feed_max_bytes, feed_max_depth});
  if (!record || !record->is_object()) return fail("feed: the feed answer is not a release record");
  UpdateOffer offer;
  auto version = text_field(*record, "version");
  if (!version) return fail("feed: the release names no version");
  if (!parse_version(*version)) return fail("feed: the release version is not a valid version: " + *version);
  offer.version = *version;
  offer.notes = text_field(*record, "notes").value_or("");
  auto platforms = record->find("platforms");
  if (platforms == record->end() || !platforms->is_object()) return fail("feed: the release names no platforms");
  for (const auto& key : keys) {
    auto it = platforms->find(key);
    // Only an absent key moves on to the next. A key that is present but incomplete fails the
    // whole feed and does not fall back to the general package.
    if (it == platforms->end()) continue;
    auto url = it->is_object() ? text_field(*it, "url") : std::nullopt;
    auto signature = it->is_object() ? text_field(*it, "signature") : std::nullopt;
    auto size = it->is_object() ? it->find("size") : it->end();
    // Negative numbers, fractions and numbers in quotes are not unsigned numbers and count as
    // missing.
    if (!url || !signature || size == it->end() || !size->is_number_unsigned())
      return fail("feed: the package record of " + key + " is not complete");
    offer.platform = key;
    offer.url = *url;
    offer.signature = *signature;
    offer.size = size->get<std::uint64_t>();
    // The size later serves as the download's byte cap and sets its time limit, so it is bounded
    // before it is used.
    if (offer.size == 0 || offer.size > update_package_max_bytes)
      return fail("feed: the package size of " + key + " is out of range");
    return std::optional<UpdateOffer>{std::move(offer)};
  }
  return fail("no_build: the feed names no package for " + keys.front());
}

std::optional<bool> version_differs(std::string_view running, std::string_view offered) {
  auto a = parse_version(running), b = parse_version(offered);
  if (!a || !b) return std::nullopt;
  // A test for inequality, not for order; none when either text is not a version.
  return !(*a == *b);
}

// These exact bytes are what the signature covers, so a changed space, line order or newline makes
// existing signatures fail. Version and platform are in it so that a signature for one package
// does not verify for another platform or release with the same key.
std::string signed_statement(std::string_view version, std::string_view platform, std::string_view sha512_hex) {
  return "korvelin-update\nversion " + std::string(version) + "\nplatform " + std::string(platform) + "\nsha512 " +
         std::string(sha512_hex) + "\n";
}

Status verify_update_signature(std::string_view key_base64, std::string_view signature, const UpdateOffer& offer,
                               std::string_view sha512_hex) {
  if (sodium_init() < 0) return fail("install: the signature library did not start");
  auto key = from_base64(key_base64);
  // crypto_sign_verify_detached takes bare pointers for key and signature and no length, so both
  // sizes have to be checked beforehand.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail("signature: the update key is not valid");
  // There are two layers of base64: the outer one holds a small text, and that text holds the raw
  // signature as base64 again.
  auto carried = from_base64(signature);
  if (!carried) return fail("signature: the signature is not valid base64");
  const std::string_view text(reinterpret_cast<const char*>(carried->data()), carried->size());
  if (!valid_utf8(text)) return fail("signature: the signature is not valid text");
  // "version <v>\nsignature <base64 of 64 bytes>\n": the version is named so that a
  // signature of another release tells itself apart from a forged one.
  std::optional<std::string_view> version, sig;
  std::string_view rest = text;
  // Unknown lines are skipped, the last of a repeated line counts, and a missing final newline is
  // accepted.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (starts_with(line, "version ")) version = line.substr(8);
    if (starts_with(line, "signature ")) sig = line.substr(10);
  }
  if (!version) return fail("signature: the signature does not name its version");
  // This comparison gives a clearer message. The binding check is the one below, whose statement
  // is built from the offer's version and not from this line.
  if (*version != offer.version)
    return fail("signature: the update was signed for version " + std::string(*version) + ", the feed announces " +
                offer.version);
  auto raw = sig ? from_base64(*sig) : std::nullopt;
  if (!raw || raw->size() != crypto_sign_BYTES) return fail("signature: the signature is not valid base64");
  const std::string statement = signed_statement(offer.version, offer.platform, sha512_hex);
  if (crypto_sign_verify_detached(raw->data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                  statement.size(), key->data()) != 0)
    return fail("signature: the signature does not verify with the update key");
  return ok_status();
}

std::chrono::milliseconds download_cap(const DownloadBounds& bounds, std::uint64_t size) {
  const std::uint64_t pace = std::max<std::uint64_t>(bounds.cap_pace, 1);
  // Whole seconds and the remainder are worked out apart so that size * 1000 can't overflow. 2500
  // bytes at a pace of 1000 give 2 * 1000 + 500 * 1000 / 1000 = 2500 ms on top of the base. The
  // pace is raised to at least 1 to avoid dividing by zero.
  return bounds.base + std::chrono::milliseconds(size / pace * 1000 + size % pace * 1000 / pace);
}

Status install_update(const UpdateOffer& offer, const std::string& key, const std::string& program,
                      bool allow_loopback_http, const std::atomic<bool>& stopping, const DownloadBounds& bounds) {
  if (program.empty()) return fail("install: this copy is not an AppImage");
  // The announced size is also the cap, so a longer body is cut short and reported instead of
  // filling memory.
  auto reply = fetch(offer.url, offer.size, allow_loopback_http, stopping,
                     {download_cap(bounds, offer.size), bounds.floor_bytes_per_second, bounds.floor_window});
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("network: the download answered " + platform::status_text(reply->status));
  if (reply->body_over_cap) return fail("network: the download is larger than the feed says");
  if (reply->body.size() != offer.size) return fail("network: the download is shorter than the feed says");
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reply->body.data(), reply->body.size());
  // Verified before anything is written beside the program.
  if (auto ok = verify_update_signature(key, offer.signature, offer, hex(digest)); !ok) return ok;
  // The one atomic writer: a new file beside the program, synced before the rename over it
  // and the folder synced after, so a power cut leaves the old program or the whole new one.
  const FileMode runnable{.bits = 0755, .keep_existing = false, .less_umask = false};
  if (auto written = write_file_atomically(program, reply->body, runnable); !written)
    return fail("install: " + written.error());
  return ok_status();
}

void record_last_check(Updates& updates, std::string outcome, std::string latest, std::string notes, bool asked) {
  updates.change_prefs([&](Prefs& p) {
    // The detail starts out empty, which clears that of an earlier failure; check_for_update fills
    // it in after a failed check. The strings are moved, so the function is good for one run.
    p.last = LastCheck{updates.wall(), std::move(outcome), std::move(latest), std::move(notes), asked, ""};
    return true;
  });
}

void ask_update(platform::App& app, const std::string& title, const std::string& text, const std::string& action,
                std::function<void(bool)> answered) {
  platform::MessageDialog dialog;
  dialog.title = title;
  dialog.message = text;
  dialog.named = {action, "Not now"};
  // A dialog that fails counts as "Not now", so nothing is installed without a clear yes.
  app.message_dialog(dialog, [answered](Result<bool> pressed) { answered(pressed && *pressed); });
}

void show_no_update(platform::App& app, const std::string& name, const std::string& version) {
  platform::MessageDialog dialog;
  dialog.title = "No update";
  dialog.message = name + " " + version + " is the newest version.";
  app.message_dialog(dialog, [](Result<bool>) {});
}

namespace {

using CheckAnswer = Result<std::optional<std::string>>;

// What the person's answer to an offer leads to. On the blocking pool.
CheckAnswer answered(UpdateCheck& c, bool asked, const UpdateOffer& offer, bool yes) {
  Updates& u = c.updates;
  // A copy that only notifies ends here in both cases: a yes opens the download page, and nothing
  // is downloaded by the program.
  if (u.source == UpdateSource::notify) {
    if (yes) (void)c.app.open_with_system(c.site + "/download#studio");
    const char* outcome = yes ? "download" : "declined";
    record_last_check(u, outcome, offer.version, offer.notes, asked);
    return std::optional<std::string>(outcome);
  }
  // A yes that arrives while the program is stopping is recorded as declined, so no install begins
  // during quit.
  if (!yes || c.stopping) {
    record_last_check(u, "declined", offer.version, offer.notes, asked);
    return std::optional<std::string>("declined");
  }
  // Recorded before the download begins. A failure after this point is written over it by
  // check_for_update, which keeps the version and notes.
  record_last_check(u, "installing", offer.version, offer.notes, asked);
  append_updates_log(u, "installing " + offer.version + " (from " + u.version + ")");
  if (auto installed =
          install_update(offer, u.key, c.program, build::test_build && u.config->test, c.stopping, c.download);
      !installed)
    return fail(installed.error());
  c.restart();
  // No outcome text here: the new program is in place and the restart has been asked for.
  return std::optional<std::string>{};
}

// The whole update: the feed's answer, then the question when it offers something, then
// the download and install when the person says yes; `done` as for check_for_update.
void check_offer_and_install(UpdateCheck& c, bool asked, std::function<void(CheckAnswer)> done) {
  Updates& u = c.updates;
  if (u.source == UpdateSource::package) return done(fail("not_store: not a Windows package"));
  std::string endpoint = u.config->endpoint;
  const std::string edition = update_edition(u);
  // Each "{edition}", 9 characters long, is replaced, and the search goes on behind the inserted
  // text, so the loop ends whatever the edition contains. An empty edition just removes the
  // placeholder.
  for (auto at = endpoint.find("{edition}"); at != std::string::npos;
       at = endpoint.find("{edition}", at + edition.size()))
    endpoint.replace(at, 9, edition);
  if (!parse_url(endpoint)) return done(fail("feed: bad endpoint address"));
  const bool test_http = build::test_build && u.config->test;
  // Only the total time is given, so the feed request has no pace floor.
  auto reply = fetch(endpoint, feed_max_bytes, test_http, c.stopping, {c.feed_deadline});
  if (!reply) return done(fail(reply.error()));
  const auto keys = platform_keys(build::arch, edition);
  auto offered = read_feed(*reply, keys);
  if (!offered) return done(fail(offered.error()));
  // read_feed has already accepted the offered version, so an unknown result means the running one
  // can't be read; the offer then stands.
  if (*offered && !version_differs(u.version, (*offered)->version).value_or(true)) offered->reset();
  if (!*offered) {
    record_last_check(u, "current", "", "", asked);
    if (asked) show_no_update(c.app, c.name, u.version);
    return done(std::optional<std::string>("current"));
  }
  const UpdateOffer& offer = **offered;
  // Recorded before the question, so the found version is kept even if the dialog is not answered.
  record_last_check(u, "available", offer.version, offer.notes, asked);
  const std::string head = c.name + " " + offer.version + " is available (you have " + u.version + ").\n\n";
  std::string text, action;
  if (u.source == UpdateSource::notify) {
    text = head + (c.program.empty() && !kl::portable_folder()
                       ? "This copy was installed from a package: install the new version from the download page."
                       : "This portable copy doesn't replace itself: download the new portable copy and keep your "
                         "data folder beside it.");
    action = "Open the download page";
  } else {
    text = head + "Install it now? " + c.name + " closes and opens again; save your work first.";
    action = "Install now";
  }
  // `offer` refers into a local that is gone once this function returns, so the callbacks carry
  // copies of it. `c` is held by reference and has to outlive the dialog.
  ask_update(c.app, "Update available", text, action, [&c, asked, offer, done](bool yes) {
    // Answered on the event loop; what follows writes files and may download.
    bool queued =
        c.runtime.spawn_outside(updates_share, [&c, asked, offer, done, yes] { done(answered(c, asked, offer, yes)); });
    // `done` has to run on this path too: it ends the check, and without it later checks would
    // answer "busy".
    if (!queued) done(fail("busy: the update check could not go on"));
  });
}

// Tells a failure code such as "no_build" from free text that happens to stand before a colon:
// lower-case letters and underscores only, and not empty.
bool plain_code(std::string_view code) {
  if (code.empty()) return false;
  for (char ch : code)
    if (!(ch >= 'a' && ch <= 'z') && ch != '_') return false;
  return true;
}

}  // namespace

void check_for_update(UpdateCheck& c, bool asked, CheckDone done) {
  Updates& u = c.updates;
  if (!u.source) return done(std::optional<std::string>("off"));
  // From here on the check is claimed, and every way out must go through the callback below, which
  // releases it. "off" and "busy" return without claiming or recording anything.
  if (!u.begin_check()) return done(std::optional<std::string>("busy"));
  check_offer_and_install(c, asked, [&c, asked, done](CheckAnswer result) {
    Updates& u = c.updates;
    // Released before `done` is called, so the receiver may start another check straight away.
    u.end_check();
    if (!result) {
      const std::string& failure = result.error();
      // "network: too many redirects" splits into the code "network" and the detail "too many
      // redirects". Without a ": " the whole text is taken as the code, and unless it is a plain
      // one "install" is recorded instead.
      const auto colon = failure.find(": ");
      const std::string code = failure.substr(0, colon);
      const std::string detail = colon == std::string::npos ? std::string() : failure.substr(colon + 2);
      // Read before the new record replaces it, so a failed install still shows which version was
      // offered. When the feed itself failed, these are the values of the check before.
      const auto kept = u.prefs().last.value_or(LastCheck{});
      record_last_check(u, plain_code(code) ? code : "install", kept.latest, kept.notes, asked);
      // A second change, since record_last_check has just emptied the detail; it is cut to 300
      // characters, while the log line below gets the full text.
      u.change_prefs([&](Prefs& p) {
        if (!p.last) return false;
        p.last->detail = std::string(first_chars(detail, 300));
        return true;
      });
      append_updates_log(u, std::string(asked ? "check (asked)" : "automatic check") + " failed: " + failure);
    }
    done(std::move(result));
  });
}

}  // namespace kl
