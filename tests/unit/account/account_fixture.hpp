#pragma once
// A small world for the account: the website stand-in, the platform double with a hub and
// an app window, an in-memory (or the real) credential store, and a test clock.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "account/cloud.hpp"
#include "account/commands.hpp"
#include "account/sign_in.hpp"
#include "account/state.hpp"
#include "account/website.hpp"
#include "base/runtime.hpp"
#include "files/grants.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_credentials.hpp"
#include "support/fake_platform.hpp"
#include "support/site_standin.hpp"
#include "windows/popups.hpp"
#include "windows/shell_window.hpp"

namespace kltest {

using kl::Json;
using nlohmann::json;

inline constexpr const char* service = "kl.test.account";

class AccountWorld {
 public:
  explicit AccountWorld(kl::platform::CredentialStore* real_store = nullptr, bool held_clock = false,
                        bool enabled = true)
      : clock(held_clock), store_(real_store ? *real_store : fake_store) {
    (void)app.create_window(options("main"));
    (void)app.create_window(options("app-korvelin-1"));
    settings.site = site.url();
    settings.service = service;
    settings.client_name = "Korvelin Studio (test-pc)";
    settings.token_prefix = "kvl_";
    settings.version = "0.11.0";
    settings.enabled = enabled;
    make();
  }
  ~AccountWorld() { account.reset(); }

  void make(kl::platform::Clock* use_clock = nullptr) {
    account.reset();
    account = std::make_unique<kl::Account>(settings, app, store_, use_clock ? *use_clock : clock);
  }

  // The stand-in's routes for one sign-in.
  static json device_code(json data) { return json::array({{{"status", 200}, {"json", {{"data", data}}}}}); }
  static json me(const char* name, const char* email) {
    return json::array({{{"status", 200}, {"json", {{"data", {{"user", {{"name", name}, {"email", email}}}}}}}}});
  }
  static json answer(int status, json body) { return {{"status", status}, {"json", body}}; }

  // Waits (up to two minutes) for the status to leave "waiting".
  kl::AccountStatus settled() {
    for (int i = 0; i < 12000; ++i) {
      auto s = account->status_copy();
      if (s.state != "waiting") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return account->status_copy();
  }

  // The scripts the windows were handed since the last call.
  std::vector<std::string> pushed(const std::string& label) {
    app.drain();
    auto* w = app.fake(label);
    auto out = w->scripts;
    w->scripts.clear();
    return out;
  }

  // A GET cloud request for `path`: its error text, or empty for a frame.
  std::string call_cloud_text(const std::string& path) {
    kl::CloudCall c;
    c.path = path;
    auto frame = kl::cloud_request(*account, c);
    return frame ? std::string() : frame.error();
  }

  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (auto& r : site.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  kl::test::SiteStandIn site;
  FakeApp app;
  kl::Runtime runtime{2, 4};
  kl::platform::fake::FakeClock clock;
  kl::platform::fake::FakeCredentialStore fake_store;
  kl::AccountSettings settings;
  std::unique_ptr<kl::Account> account;

 private:
  static kl::platform::WindowOptions options(const char* label) {
    kl::platform::WindowOptions o;
    o.label = label;
    return o;
  }
  kl::platform::CredentialStore& store_;
};

// The account's commands as a page's calls reach them: through the shell's command table, on
// the world's pools.
struct CommandWorld : AccountWorld {
  using AccountWorld::AccountWorld;
  // The pool's waits use the account: they end before it goes.
  ~CommandWorld() {
    account->stop();
    runtime.stop();
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A page's call from an app window, and the record of its answer.
  static std::pair<kl::CommandCall, kl::RecordedReply> page_call(const char* name, Headers headers,
                                                                 kl::Payload payload) {
    kl::CommandCall c;
    c.name = name;
    c.window = "app-korvelin-1";
    c.payload = std::move(payload);
    for (auto& [k, v] : headers) c.headers.set(k, v);
    auto [answer, reply] = kl::recorded_answer();
    c.answer = answer;
    return {std::move(c), reply};
  }
  kl::RecordedReply dispatch(const char* name, Headers headers = {}, kl::Payload payload = kl::Bytes{}) {
    auto [call, reply] = page_call(name, std::move(headers), std::move(payload));
    EXPECT_TRUE(table.dispatch(std::move(call))) << name;
    return reply;
  }
  void signed_in() { fake_store.plant(service, "127.0.0.1", "kvl_secret"); }

  kl::Grants grants;
  std::unique_ptr<kl::PopupState> popups = kl::read_popup_places(std::nullopt);
  kl::WindowKit kit{app, runtime, grants, *popups, "flags();"};
  // Bound to the account made first: a world that routes through the table makes no other.
  kl::AccountCommands context{*account, kit};
  kl::CommandTable table{runtime};

 private:
  bool routed_ = (table.add(kl::account_commands(context)), true);
};

}  // namespace kltest
