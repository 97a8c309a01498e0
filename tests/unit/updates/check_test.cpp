// The update check against a feed stand-in on 127.0.0.1, with packages signed here: what
// each path answers, records and logs, and that a failed install leaves the program whole.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <future>
#include <map>

#include "kl/build_config.hpp"

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "support/fake_platform.hpp"
#include "support/site_standin.hpp"
#include "support/temp_folder.hpp"
#include "updates/check.hpp"

namespace {

using kl::test::read_text;
using nlohmann::json;

// The name under which the feed lists this build's package. The signed statement carries it too,
// so a signature holds for one platform.
const std::string own_key = "linux-" + std::string(kl::build::arch) + "-appimage";
const std::string old_program = "#!/bin/sh\necho old\n";
// Run as a program, this would leave a .ran file beside itself, which names_in_bin would then
// list.
const std::string new_program = "#!/bin/sh\necho new > \"$0.ran\"\n";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length from sodium counts the closing NUL, which must not stay in the string: 3 bytes give
  // 5 characters here, 4 after this.
  out.pop_back();
  return out;
}

std::string sha512_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 64 digest bytes and one place for the NUL, 129 in all.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    // sodium_init answers 1 when the library is already set up, as it is from the second world on,
    // so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string public_text() const { return base64({reinterpret_cast<const char*>(pk), sizeof pk}); }
  // The feed's `signature` text; `named` is the version the signature names, none for none.
  std::string sign(std::string_view package, std::string_view version, std::optional<std::string> named,
                   std::string_view platform = own_key) const {
    // The signed statement covers the version, the platform and the package's hash. `named` goes
    // only into the text around the signature, so a case can pair a valid signature with a wrong
    // version line or with none.
    const std::string statement = kl::signed_statement(version, platform, sha512_hex(package));
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(statement.data()), statement.size(), sk);
    std::string text;
    if (named) text += "version " + *named + "\n";
    text += "signature " + base64({reinterpret_cast<const char*>(sig), sizeof sig}) + "\n";
    return base64(text);
  }
};

using CheckAnswer = kl::Result<std::optional<std::string>>;

// A check as the command runs it: started on a thread that may wait on the network, its
// answer given to a callback, from whichever thread gives it. The future is ready once
// the answer came and the starting thread has returned.
std::future<CheckAnswer> start_check(kl::UpdateCheck& check, bool asked) {
  // Waiting for the answer inside the thread keeps the promise on its stack alive until the
  // callback has set it. The check must outlive the future. Where a check needs the event loop,
  // the caller has to drain the app before calling get, as CheckWorld::run does, or both would
  // wait forever.
  return std::async(std::launch::async, [&check, asked] {
    std::promise<CheckAnswer> answered;
    auto answer = answered.get_future();
    kl::check_for_update(check, asked, [&answered](CheckAnswer r) { answered.set_value(std::move(r)); });
    return answer.get();
  });
}

// Holds what one check touches: a feed server, a fake app, fresh keys and an installed program in
// a temporary folder. A test scripts the feed with serve, carries a check through with run, then
// looks at the program, the preferences, the log and the restart count. The folder is declared
// first because the program's initialiser writes into it.
struct CheckWorld {
  kl::test::TempFolder dir;
  kl::test::SiteStandIn feed;
  kltest::FakeApp app;
  kl::Runtime runtime{1, 2};
  Keys keys;
  std::string program = dir.write("bin/Korvelin.AppImage", old_program).string();
  std::unique_ptr<kl::Updates> updates;
  std::unique_ptr<kl::UpdateCheck> check;
  std::atomic<int> restarts{0};

  explicit CheckWorld(std::string endpoint = "/feed/{edition}", bool replaces = true) {
    ::chmod(program.c_str(), 0700);
    kl::ShellConfig cfg;
    // A path gets the feed server's address, whose port is known only once that server runs; a
    // full address is taken as it stands. With the edition below, "/feed/{edition}" becomes
    // "/feed/appimage", the route that serve scripts.
    cfg.updates = json{{"endpoint", endpoint.starts_with("/") ? feed.url() + endpoint : endpoint},
                       {"pubkey", keys.public_text()},
                       {"edition", "appimage"},
                       {"test", true}};
    // The fixed clock makes the log predictable: 1,700,000,000,000 ms appears there as 1700000000
    // seconds.
    updates = kl::make_updates(cfg, {false, replaces, true, ""}, (dir / "data/updates.json").string(), "1.4.0",
                               [] { return std::uint64_t(1'700'000'000'000); });
    // A copy that does not replace itself gets an empty program path.
    check = std::make_unique<kl::UpdateCheck>(app, runtime, *updates, "Korvelin Studio", "https://site.test",
                                              replaces ? program : "", [this] { ++restarts; });
  }

  // Size and signature are passed in rather than worked out from the package, so that a case can
  // make them disagree with what is served.
  json release(std::string version, std::string package_route, std::uint64_t size, std::string signature,
               std::string platform = own_key) {
    return {
        {"version", version},
        {"notes", "Faster."},
        {"platforms", {{platform, {{"url", feed.url() + package_route}, {"size", size}, {"signature", signature}}}}}};
  }
  void serve(json feed_answer, json package_answer = {{"status", 200}, {"body", new_program}}) {
    feed.script({{"GET /feed/appimage", json::array({feed_answer})}, {"GET /pkg", json::array({package_answer})}});
  }

  // Runs a check on its own thread while this one serves the event loop.
  kl::Result<std::optional<std::string>> run(bool asked = true) {
    auto done = start_check(*check, asked);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) app.drain();
    // Runs whatever was queued between the loop's last drain and the answer, before the test looks
    // at the app.
    app.drain();
    return done.get();
  }
  // Folds the three kinds of result into one text for comparing: the error, the value, or
  // "(restart)" for a success that carries no value.
  std::string answer_of(const kl::Result<std::optional<std::string>>& r) {
    if (!r) return r.error();
    return r->value_or("(restart)");
  }
  // The order is the file system's own, which does not matter to callers that expect a single
  // name.
  std::vector<std::string> names_in_bin() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir / "bin")) out.push_back(e.path().filename().string());
    return out;
  }
};

// The feed stand-in speaks plain http on 127.0.0.1, which only a build configured for tests
// takes as a feed.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (!kl::build::test_build) GTEST_SKIP() << "only a test build takes a plain-http feed on 127.0.0.1";
  }
};

// Each case gets a fresh world and breaks one thing in the release or the download. The expected
// text is compared whole with the answer and the log, and in two parts with the recorded outcome
// and detail.
TEST_F(UpdateCheck, FailuresGiveTheirCodeAndLeaveTheProgramWhole) {
  struct Case {
    const char* why;
    // A function, because a release needs the world's server address and keys, and those exist
    // only once the world is built.
    std::function<json(CheckWorld&)> feed;
    json package;
    std::string code;
  } cases[] = {
      {"a bad signature",
       [](CheckWorld& w) {
         // The signature is genuine but covers the hash of other bytes, so the check against the
         // downloaded package fails.
         return w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign("other bytes", "1.5.0", "1.5.0"));
       },
       {{"status", 200}, {"body", new_program}},
       "signature: the signature does not verify with the update key"},
      {"another version named",
       [](CheckWorld& w) {
         // The statement was signed for 1.5.0 and would verify; only the version line beside the
         // signature says 1.4.9.
         return w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.4.9"));
       },
       {{"status", 200}, {"body", new_program}},
       "signature: the update was signed for version 1.4.9, the feed announces 1.5.0"},
      {"no version named",
       [](CheckWorld& w) {
         return w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", std::nullopt));
       },
       {{"status", 200}, {"body", new_program}},
       "signature: the signature does not name its version"},
      {"another key",
       [](CheckWorld& w) {
         // The statement is right in every part but signed with a key pair whose public half the
         // configuration does not hold, hence the same message as for wrong bytes.
         Keys other;
         return w.release("1.5.0", "/pkg", new_program.size(), other.sign(new_program, "1.5.0", "1.5.0"));
       },
       {{"status", 200}, {"body", new_program}},
       "signature: the signature does not verify with the update key"},
      {"no package for this platform",
       [](CheckWorld& w) {
         // The release is listed under another platform's name, so the lookup of own_key finds
         // nothing and the signature plays no part.
         return w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.5.0"),
                          "linux-riscv64");
       },
       {{"status", 200}, {"body", new_program}},
       "no_build: the feed names no package for " + own_key},
      {"a 404 package",
       [](CheckWorld& w) {
         return w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.5.0"));
       },
       {{"status", 404}, {"body", "gone"}},
       "network: the download answered 404 Not Found"},
      {"a truncated download",
       [](CheckWorld& w) {
         // The feed promises ten bytes more than the server sends. The signature fits the served
         // bytes, so it is the length that fails.
         return w.release("1.5.0", "/pkg", new_program.size() + 10, w.keys.sign(new_program, "1.5.0", "1.5.0"));
       },
       {{"status", 200}, {"body", new_program}},
       "network: the download is shorter than the feed says"},
      {"a signature that is not base64",
       [](CheckWorld& w) { return w.release("1.5.0", "/pkg", new_program.size(), "%%%"); },
       {{"status", 200}, {"body", new_program}},
       "signature: the signature is not valid base64"},
      {"a version that is not one",
       [](CheckWorld& w) { return w.release("v1", "/pkg", 1, "x"); },
       {{"status", 200}, {"body", new_program}},
       "feed: the release version is not a valid version: v1"},
  };
  for (const auto& c : cases) {
    CheckWorld w;
    w.serve({{"status", 200}, {"json", c.feed(w)}}, c.package);
    const auto result = w.run();
    EXPECT_EQ(w.answer_of(result), c.code) << c.why;
    EXPECT_EQ(read_text(w.program), old_program) << c.why;
    // A lone name also shows that no partly written download stays beside the program.
    EXPECT_EQ(w.names_in_bin(), std::vector<std::string>{"Korvelin.AppImage"}) << c.why;
    EXPECT_EQ(w.restarts, 0) << c.why;
    const auto last = w.updates->prefs().last;
    // An assertion rather than an expectation, since the lines below dereference it.
    ASSERT_TRUE(last) << c.why;
    const std::string& code = c.code;
    // Cut at the first colon: "feed: the release version is not a valid version: v1" gives the
    // outcome "feed", and the detail keeps its own later colon.
    EXPECT_EQ(last->outcome, code.substr(0, code.find(':'))) << c.why;
    EXPECT_EQ(last->detail, code.substr(code.find(": ") + 2)) << c.why;
    EXPECT_NE(read_text(w.dir / "data/updates.log").find("check (asked) failed: " + code), std::string::npos) << c.why;
  }
}

}  // namespace

namespace kl {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of ReplaceStep; that is why the unnamed namespace is closed and opened again around it. The
// names are indexed by the enum's value and must keep its order.
void PrintTo(ReplaceStep step, std::ostream* out) {
  constexpr const char* names[] = {"write", "sync", "rename", "sync_folder"};
  *out << names[int(step)];
}
}  // namespace kl

namespace {

// The steps of the atomic writer that a build configured for tests tells of, for one target.
struct ReplaceSteps {
  std::vector<kl::ReplaceStep> steps;
  // The hook is global and captures this object, so the destructor has to clear it, and two
  // recorders at once would displace each other. Comparing the target's name leaves out other
  // files written the same way.
  explicit ReplaceSteps(std::string name) {
    kl::set_replace_step_hook([this, name](std::string_view target, kl::ReplaceStep step) {
      if (target == name) steps.push_back(step);
    });
  }
  ~ReplaceSteps() { kl::set_replace_step_hook({}); }
};

TEST_F(UpdateCheck, InstallsTheVerifiedProgramAndRestarts) {
  CheckWorld w;
  w.serve({{"status", 200},
           {"json", w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.5.0"))}});
  // Set before the run and read after it, when the check has answered and adds no more steps.
  ReplaceSteps record("Korvelin.AppImage");
  // The program stays runnable by all whatever the person's umask.
  const mode_t umask_before = ::umask(077);
  const auto answer = w.answer_of(w.run());
  ::umask(umask_before);
  EXPECT_EQ(answer, "(restart)");
  EXPECT_EQ(read_text(w.program), new_program);
  struct stat st {};
  ASSERT_EQ(::stat(w.program.c_str(), &st), 0);
  // The old file had mode 0700, and a umask of 077 would cut a requested 0755 down to 0700 as
  // well. Finding 0755 shows that the mode comes neither from the old file nor from the umask.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A power cut after the rename must find the new bytes on the disk: they are synced first.
  using S = kl::ReplaceStep;
  if constexpr (kl::build::test_build) {
    EXPECT_EQ(record.steps, (std::vector<S>{S::write, S::sync, S::rename, S::sync_folder}));
  }
  EXPECT_EQ(w.restarts, 1);
  EXPECT_EQ(w.names_in_bin(), std::vector<std::string>{"Korvelin.AppImage"});
  EXPECT_EQ(w.updates->prefs().last->outcome, "installing");
  // Compared as a whole, so a second log line would fail the test too.
  EXPECT_EQ(read_text(w.dir / "data/updates.log"), "1700000000 installing 1.5.0 (from 1.4.0)\n");
  const auto boxes = w.app.shown_messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Update available");
  EXPECT_EQ(boxes[0].message,
            "Korvelin Studio 1.5.0 is available (you have 1.4.0).\n\nInstall it now? Korvelin Studio closes and opens "
            "again; save your work first.");
  EXPECT_EQ(boxes[0].named, (std::vector<std::string>{"Install now", "Not now"}));
  EXPECT_TRUE(boxes[0].parent.empty());
}

TEST_F(UpdateCheck, AFailureAfterTheNewFileIsMadeRemovesIt) {
  // The program's name holds a folder: the verified file is made, written and synced
  // beside it, and only the rename over it fails.
  CheckWorld w;
  std::filesystem::remove(w.program);
  // A file cannot be renamed over a folder: rename fails with EISDIR, number 21 on Linux. The
  // folder inside makes it visible that the old content was left alone.
  std::filesystem::create_directories(w.program + "/inside");
  w.serve({{"status", 200},
           {"json", w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.5.0"))}});
  EXPECT_EQ(w.answer_of(w.run()), "install: Is a directory (os error 21)");
  // The new file had a name of its own in this folder until the rename failed; a single entry
  // means it was removed.
  EXPECT_EQ(w.names_in_bin(), std::vector<std::string>{"Korvelin.AppImage"});
  EXPECT_TRUE(std::filesystem::is_directory(w.program + "/inside"));
  EXPECT_EQ(w.restarts, 0);
  EXPECT_EQ(w.updates->prefs().last->outcome, "install");
}

// The ways a check can end before it fetches a package. A lower version is put to the person like
// a higher one: what counts is that it differs from the installed 1.4.0.
TEST_F(UpdateCheck, AnswersWithoutInstalling) {
  struct Case {
    const char* why;
    std::string endpoint;
    bool replaces;
    std::string feed_version;  // empty: 204
    // What the fake app answers when a question is shown: true for the accepting button.
    bool press;
    const char* answer;
    const char* outcome;
  } cases[] = {
      {"nothing offered", "/feed/{edition}", true, "", true, "current", "current"},
      {"{edition} twice", "/feed/{edition}/{edition}", true, "", true, "current", "current"},
      {"declined", "/feed/{edition}", true, "1.5.0", false, "declined", "declined"},
      {"a lower version is offered", "/feed/{edition}", true, "1.3.0", false, "declined", "declined"},
      {"the notify copy opens the download page", "/feed/{edition}", false, "1.5.0", true, "download", "download"},
      {"a bad endpoint", "https://[::1/feed", true, "", true, "feed: bad endpoint address", "feed"},
  };
  for (const auto& c : cases) {
    CheckWorld w(c.endpoint, c.replaces);
    // The signature "x" is not valid base64 and no package route is scripted, so an offered case
    // passes only if the check ends before the install.
    json feed_answer = c.feed_version.empty()
                           ? json{{"status", 204}}
                           : json{{"status", 200}, {"json", w.release(c.feed_version, "/pkg", 1, "x")}};
    // The second route answers the endpoint that holds {edition} twice, which works only if both
    // places are filled in.
    w.feed.script({{"GET /feed/appimage", json::array({feed_answer})},
                   {"GET /feed/appimage/appimage", json::array({feed_answer})}});
    w.app.message_answer = c.press;
    EXPECT_EQ(w.answer_of(w.run()), c.answer) << c.why;
    EXPECT_EQ(w.updates->prefs().last->outcome, c.outcome) << c.why;
    EXPECT_EQ(read_text(w.program), old_program) << c.why;
    const auto boxes = w.app.shown_messages();
    // These checks were asked for, so finding nothing new still gets a box.
    if (std::string(c.outcome) == "current") {
      ASSERT_EQ(boxes.size(), 1u) << c.why;
      EXPECT_EQ(boxes[0].title, "No update") << c.why;
      EXPECT_EQ(boxes[0].message, "Korvelin Studio 1.4.0 is the newest version.") << c.why;
    }
    if (std::string(c.outcome) == "download") {
      EXPECT_EQ(w.app.opened, std::vector<std::string>{"https://site.test/download#studio"});
      EXPECT_NE(boxes.at(0).message.find("This copy was installed from a package: install the new version from the "
                                         "download page."),
                std::string::npos);
    } else {
      EXPECT_TRUE(w.app.opened.empty()) << c.why;
    }
  }
}

// Every hop of a redirect is held to the feed's transport rule: https, or in a build for
// tests the test feed's plain http to 127.0.0.1 or localhost. 127.0.0.2 stands for any other
// plain http address, which a release refuses as it refuses every http one.
TEST_F(UpdateCheck, RedirectsAreFollowedOnlyOverAnAllowedTransport) {
  struct Hop {
    int status;
    const char* to;  // "feed", "other" (localhost: another host), "plain" (127.0.0.2), "" (a path)
  };
  struct Case {
    const char* why;
    std::vector<Hop> hops;
    std::string answer;
  } cases[] = {
      {"301 to another host", {{301, "other"}}, "current"},
      {"302 to another host", {{302, "other"}}, "current"},
      {"307 to another host", {{307, "other"}}, "current"},
      {"308 to another host", {{308, "other"}}, "current"},
      {"301 to plain http", {{301, "plain"}}, "feed: the address does not use https"},
      {"302 to plain http", {{302, "plain"}}, "feed: the address does not use https"},
      {"307 to plain http", {{307, "plain"}}, "feed: the address does not use https"},
      {"308 to plain http", {{308, "plain"}}, "feed: the address does not use https"},
      {"a chain of three across hosts", {{301, "other"}, {302, ""}, {307, "feed"}}, "current"},
      {"a chain of three whose last hop is plain http",
       {{308, "other"}, {301, ""}, {302, "plain"}},
       "feed: the address does not use https"},
      {"four redirects, the most followed", {{301, ""}, {302, ""}, {307, ""}, {308, ""}}, "current"},
      {"five redirects", {{301, ""}, {302, ""}, {307, ""}, {308, ""}, {301, ""}}, "network: too many redirects"},
  };
  // One world serves all cases, so the server addresses are worked out once. The request logs keep
  // growing from case to case, which is why the count heard before each run is subtracted.
  CheckWorld w;
  kl::test::SiteStandIn other(false, "localhost");
  kl::test::SiteStandIn plain(false, "127.0.0.2");
  const std::map<std::string, std::string> origins{
      {"feed", w.feed.url()}, {"other", other.url()}, {"plain", plain.url()}, {"", ""}};
  for (const auto& c : cases) {
    // Every server answers the same routes: the feed's path gives the first hop, "/hop<n>"
    // the next one, and the path after the last hop offers nothing.
    json routes;
    // One route more than there are hops. For {301 other}, {302 ""}, {307 feed} the path is
    // /feed/appimage, then /hop1 on the other host, /hop2 on that same host, and /hop3 back on the
    // feed, which answers 204: four requests for three hops.
    for (std::size_t i = 0; i <= c.hops.size(); ++i) {
      const std::string route = i == 0 ? "GET /feed/appimage" : "GET /hop" + std::to_string(i);
      if (i == c.hops.size()) {
        routes[route] = json::array({{{"status", 204}}});
        continue;
      }
      // An empty origin leaves a bare path in Location, which stays on the server that sent it.
      const std::string& origin = origins.at(c.hops[i].to);
      routes[route] = json::array(
          {{{"status", c.hops[i].status}, {"headers", {{"Location", origin + "/hop" + std::to_string(i + 1)}}}}});
    }
    for (auto* site : {&w.feed, &other, &plain}) site->script(routes);
    const auto heard_before = w.feed.requests().size() + other.requests().size();
    EXPECT_EQ(w.answer_of(w.run()), c.answer) << c.why;
    // Nothing may arrive here: a forbidden address has to be refused before a request goes out,
    // not after its answer.
    EXPECT_TRUE(plain.requests().empty()) << c.why;
    const auto heard = w.feed.requests().size() + other.requests().size() - heard_before;
    if (c.answer == "current") {
      // One request for the feed and one for each hop, so no hop was skipped or asked twice.
      EXPECT_EQ(heard, c.hops.size() + 1) << c.why;
    }
    if (c.answer.starts_with("feed: ")) {
      EXPECT_EQ(w.updates->prefs().last->outcome, "feed") << c.why;
    }
  }
}

// The same feed answer brings up a "No update" box when the person asked. Here the result is
// recorded all the same, marked as not asked.
TEST_F(UpdateCheck, AnAutomaticCheckWithNothingOfferedShowsNothing) {
  CheckWorld w;
  w.serve({{"status", 204}});
  EXPECT_EQ(w.answer_of(w.run(false)), "current");
  EXPECT_TRUE(w.app.shown_messages().empty());
  EXPECT_FALSE(w.updates->prefs().last->asked);
}

TEST_F(UpdateCheck, BusyWhileTheQuestionIsOpen) {
  CheckWorld w;
  w.serve({{"status", 200}, {"json", w.release("1.5.0", "/pkg", 1, "x")}});
  w.app.message_answer = false;
  auto first = start_check(*w.check, true);
  // Waits without draining the app, since a drain would let the open question be answered and end
  // the first check too early.
  for (int i = 0; i < 12000 && w.app.shown_messages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(w.app.shown_messages().size(), 1u);
  // The second check answers with no event loop running, so it is turned away at once and does not
  // queue behind the first.
  EXPECT_EQ(w.answer_of(start_check(*w.check, false).get()), "busy");
  while (first.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) w.app.drain();
  EXPECT_EQ(w.answer_of(first.get()), "declined");
}

// The check returns while the box is open, on the thread that started it, and the
// person's answer then carries it on to the install and the restart.
TEST_F(UpdateCheck, TheOpenQuestionHoldsNoThreadAndItsAnswerCarriesTheCheckOn) {
  CheckWorld w;
  w.serve({{"status", 200},
           {"json", w.release("1.5.0", "/pkg", new_program.size(), w.keys.sign(new_program, "1.5.0", "1.5.0"))}});
  // Boxes now stay open until answer_held is called, however often the app is drained.
  w.app.hold_messages = true;
  std::promise<CheckAnswer> answered;
  auto answer = answered.get_future();
  auto started = std::async(std::launch::async, [&] {
    // Called directly rather than through start_check, whose future also waits for the answer.
    // This one is ready as soon as check_for_update returns.
    kl::check_for_update(*w.check, true, [&answered](CheckAnswer r) { answered.set_value(std::move(r)); });
  });
  const bool returned = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {  // it waits for the person: answer, so the test ends
    w.app.answer_held(0, false);
    while (started.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) w.app.drain();
  }
  ASSERT_TRUE(returned) << "the check's thread waits while the box is open";
  ASSERT_EQ(w.app.held_messages().size(), 1u);
  // A wait of zero seconds only looks: the starting thread is done, but the callback has not been
  // called yet.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The offer is on record before the person has decided.
  EXPECT_EQ(w.updates->prefs().last->outcome, "available");
  w.app.answer_held(0, true);
  // The starting thread has already ended, so the install goes on elsewhere while this thread
  // serves the event loop. 12,000 rounds of 5 ms allow it about a minute.
  for (int i = 0; i < 12000 && answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i)
    w.app.drain();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(w.answer_of(answer.get()), "(restart)");
  EXPECT_EQ(w.restarts, 1);
  EXPECT_EQ(read_text(w.program), new_program);
}

TEST_F(UpdateCheck, AFeedThatTricklesEndsAtTheDeadlineAndTheNextCheckRuns) {
  CheckWorld w;
  w.check->feed_deadline = std::chrono::seconds(3);
  // A byte every two seconds: each stretch of silence is far inside the client's own
  // rule, so only the whole fetch's deadline can end it.
  w.serve({{"status", 200}, {"size", 1000}, {"trickle", 2}});
  // At two seconds a byte the 1000 bytes would take over half an hour, so an answer within 60 s
  // can only come from the 3 s deadline.
  auto first = start_check(*w.check, false);
  const bool ended = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  w.check->stopping = !ended;  // a fetch that held on is let go, so the test fails rather than hangs
  const std::string answer = w.answer_of(first.get());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(answer.starts_with("network: ")) << answer;
  EXPECT_EQ(w.updates->prefs().last->outcome, "network");
  EXPECT_NE(read_text(w.dir / "data/updates.log").find("automatic check failed: network: "), std::string::npos);
  w.serve({{"status", 204}});
  // An answer other than "busy" shows that the failed check gave up its place.
  EXPECT_EQ(w.answer_of(w.run(false)), "current");
}

// A package that all but stops (a byte now and then) ends at the pace floor; one that
// flows above the floor but too slowly for its size ends at the whole download's cap.
// Either way the check answers the network failure, is no longer busy, and leaves the
// program whole.
TEST_F(UpdateCheck, ASlowPackageEndsAtItsBoundAndTheNextCheckRuns) {
  // The first case sends about 3 bytes a second, under the floor of 100, and would need 300 s,
  // well inside its cap of ten minutes. The second sends about 50 a second, over its floor of 1,
  // but would need 20 s against a cap of 1.5 s; UINT64_MAX as the last bound keeps the package's
  // size from adding to that cap.
  const std::string package(1000, 'p');
  struct Case {
    const char* why;
    double trickle;  // seconds between the package's bytes
    kl::DownloadBounds bounds;
    std::string failure;
  } cases[] = {
      {"a byte every 0.3 s, under a floor of 100 bytes a second",
       0.3,
       {100, std::chrono::milliseconds(1000), std::chrono::minutes(10), 64 * 1024},
       "network: too slow: fewer than 100 bytes a second for 1000 ms"},
      {"50 bytes a second, over a floor of 1, past a cap of 1.5 s",
       0.02,
       {1, std::chrono::milliseconds(1000), std::chrono::milliseconds(1500), UINT64_MAX},
       "network: timed out after 1500 ms"},
  };
  for (const auto& c : cases) {
    CheckWorld w;
    w.check->download = c.bounds;
    // The signature and size are right for this package, so slowness is the one thing that can
    // fail it.
    w.serve(
        {{"status", 200}, {"json", w.release("1.5.0", "/pkg", package.size(), w.keys.sign(package, "1.5.0", "1.5.0"))}},
        {{"status", 200}, {"size", package.size()}, {"trickle", c.trickle}});
    auto first = start_check(*w.check, true);
    bool ended = false;
    // Drains while it waits, because the person's question comes before the download. The 3000
    // rounds of 10 ms give the check at least 30 s to end.
    for (int i = 0; i < 3000 && !ended; ++i) {
      w.app.drain();
      ended = first.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    }
    w.check->stopping = !ended;  // a download that held on is let go, so the test fails rather than hangs
    while (first.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) w.app.drain();
    EXPECT_TRUE(ended) << c.why;
    EXPECT_EQ(w.answer_of(first.get()), c.failure) << c.why;
    EXPECT_EQ(w.updates->prefs().last->outcome, "network") << c.why;
    // The offered version stays on record although its download failed.
    EXPECT_EQ(w.updates->prefs().last->latest, "1.5.0") << c.why;
    EXPECT_EQ(read_text(w.program), old_program) << c.why;
    EXPECT_EQ(w.restarts, 0) << c.why;
    // Put back before the next check, which would otherwise start with the stop flag still set
    // after a hang.
    w.check->stopping = false;
    w.serve({{"status", 204}});
    EXPECT_EQ(w.answer_of(w.run(false)), "current") << c.why << ": the check is not left busy";
  }
}

// The cap is ten minutes plus size * 1000 / 65536 ms, rounded down: 65,535 bytes add 999 ms,
// 65,536 add a full second, and the largest package adds 16,384 s, which is 1 GiB at 64 KiB a
// second.
TEST(UpdateDownloadCap, GrowsWithThePackage) {
  const kl::DownloadBounds d;
  struct Case {
    std::uint64_t size;
    std::chrono::milliseconds cap;
  } cases[] = {
      {0, std::chrono::minutes(10)},
      {1, std::chrono::minutes(10)},  // 1000 / 65536 ms rounds down
      {64 * 1024 - 1, std::chrono::minutes(10) + std::chrono::milliseconds(999)},
      {64 * 1024, std::chrono::minutes(10) + std::chrono::seconds(1)},
      {kl::update_package_max_bytes, std::chrono::minutes(10) + std::chrono::seconds(16384)},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::download_cap(d, c.size), c.cap) << c.size;
  // The default floor, 16 KiB a second measured over a minute, is pinned here as well, since the
  // slow-package test sets bounds of its own.
  EXPECT_EQ(d.floor_bytes_per_second, 16u * 1024);
  EXPECT_EQ(d.floor_window, std::chrono::minutes(1));
}

TEST_F(UpdateCheck, ACopyWithoutSourceAnswersOffAndWritesNothing) {
  kl::test::TempFolder dir;
  kltest::FakeApp app;
  kl::Runtime runtime(1, 1);
  // The configuration is empty, so there is no endpoint to ask and the check has to answer before
  // it records or logs anything.
  auto updates = kl::make_updates({}, {false, true, true, ""}, (dir / "updates.json").string(), "1.4.0");
  kl::UpdateCheck check(app, runtime, *updates, "Korvelin Studio", "https://site.test", "", [] {});
  // The outer value() throws if the check failed; the star then takes the text out of the
  // optional, which is empty only for a restart.
  EXPECT_EQ(*start_check(check, true).get().value(), "off");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(VersionDiffers, Table) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<bool> differs;
  } cases[] = {
      {"1.4.0", "1.4.0", false},      {"1.4.0", "1.5.0", true},          {"1.4.0", "1.3.9", true},
      {"1.4.0", "1.4.0-beta", true},  {"1.4.0+a", "1.4.0+b", true},      {"1.4.0-rc.1", "1.4.0-rc.1", false},
      {"1.4.0", "1.4", std::nullopt}, {"1.4.0", "01.4.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::version_differs(c.a, c.b), c.differs) << c.a << " " << c.b;
}

}  // namespace
