// The relay between a request thread and the hub page of the platform double.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "control/relay.hpp"
#include "control/state.hpp"
#include "support/fake_platform.hpp"

namespace {

using kl::Json;
using namespace std::chrono_literals;

// Members are built in the order they are declared, so app and replies exist when the initializer
// of server uses them; server has to stay last.
struct RelayWorld {
  explicit RelayWorld(std::chrono::milliseconds wait = 150ms) : replies(std::make_shared<kl::PendingReplies>(wait)) {}
  kltest::FakeApp app;
  std::shared_ptr<kl::PendingReplies> replies;
  kl::ControlServer server{nullptr, std::make_shared<kl::TokenCell>("token"), 47615, app, replies};

  // Relays on a thread of its own while this thread is the event loop; a relay that has
  // not ended within a minute counts as waiting for its time limit.
  std::optional<kl::HubAnswer> relay(const Json& message) {
    // If the loop below gives up, the future's destructor still waits for this thread, so the
    // captured message and server outlive the relay.
    auto done = std::async(std::launch::async, [&] { return kl::relay_to_hub(server, message, "s"); });
    // The wait of 1 ms is also the pause between two drains, which keeps this loop from spinning.
    for (auto end = std::chrono::steady_clock::now() + 60s; done.wait_for(1ms) != std::future_status::ready;) {
      app.drain();
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
    }
    return done.get();
  }
  kltest::FakeWindow* hub() {
    kl::platform::WindowOptions o;
    o.label = "main";
    return static_cast<kltest::FakeWindow*>(*app.create_window(o));
  }
};

TEST(ControlRelay, WithoutAHubWindowFailsAtOnceAndLeavesNoEntry) {
  RelayWorld w(120s);  // the production limit: only an answer at once ends the wait in time
  auto answer = w.relay({{"method", "x"}});
  // The helper gives up after 60 s, half the 120 s limit, so a relay that sat its limit out shows
  // here as an empty optional.
  ASSERT_TRUE(answer.has_value()) << "the relay waited for the page of a window that is not there";
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(w.replies->size(), 0u);
}

TEST(ControlRelay, APageAnswers) {
  struct Case {
    const char* why;
    std::function<void(kl::PendingReplies&, std::uint64_t, kl::platform::ScriptDone)> page;
    std::optional<Json> want;  // none: the relay fails
  } cases[] = {
      {"at once",
       [](auto& r, auto id, auto done) {
         done(std::string("true"));
         kl::deliver_hub_reply(r, id, Json{{"result", 1}}, false);
       },
       Json{{"result", 1}}},
      {"twice: the first counts",
       [](auto& r, auto id, auto done) {
         done(std::string("true"));
         kl::deliver_hub_reply(r, id, Json{{"result", 1}}, false);
         kl::deliver_hub_reply(r, id, Json{{"result", 2}}, false);
       },
       Json{{"result", 1}}},
      {"without a listener", [](auto&, auto, auto done) { done(std::string("false")); },
       Json::parse(R"({"error":{"code":-32603,"message":"Studio's hub is not listening"},"id":null,"jsonrpc":"2.0"})")},
      {"never", [](auto&, auto, auto done) { done(std::string("true")); }, std::nullopt},
      {"a script that threw", [](auto&, auto, auto done) { done(kl::fail("TypeError")); }, std::nullopt},
  };
  for (auto& c : cases) {
    RelayWorld w;
    w.hub()->page = [&w, &c](const std::string&, kl::platform::ScriptDone done) {
      // The relay has taken its id before its script runs, so the id is one below next_id(): 2 - 1
      // = 1 in each case's new world.
      c.page(*w.replies, w.replies->next_id() - 1, std::move(done));
    };
    auto answer = w.relay({{"method", "x"}});
    // Even the page that never answers ends inside the helper's minute, as this world's limit is
    // 150 ms.
    ASSERT_TRUE(answer.has_value()) << c.why;
    ASSERT_EQ(answer->ok(), c.want.has_value()) << c.why;
    if (c.want) {
      EXPECT_EQ(**answer, c.want) << c.why;
    }
    // The entry must go however the relay ended: by a reply, a refusal, a thrown script or the
    // time limit.
    EXPECT_EQ(w.replies->size(), 0u) << c.why;
  }
}

TEST(ControlRelay, IdsAreNeverReused) {
  RelayWorld w;
  std::vector<std::uint64_t> seen;
  w.hub()->page = [&](const std::string& script, kl::platform::ScriptDone done) {
    // The id follows ";f(", three characters long; stoull stops at the first character that is no
    // digit, so the rest of the script does not matter.
    seen.push_back(std::stoull(script.substr(script.find(";f(") + 3)));
    // Answering "false" ends each relay at once instead of after its limit.
    done(std::string("false"));
  };
  for (int i = 0; i < 3; ++i) (void)w.relay({{"method", "x"}});
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(ControlRelay, AReplyNobodyWaitsForChangesNothing) {
  kl::PendingReplies replies(1s);
  // No relay took id 42, and its reply must not make an entry that nobody would remove.
  kl::deliver_hub_reply(replies, 42, Json(1), false);
  EXPECT_EQ(replies.size(), 0u);
}

}  // namespace
