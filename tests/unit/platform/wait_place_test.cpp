// Where the network layer's waits may start: the test build refuses a name lookup, a
// connect or an HTTP exchange on the file commands' threads, an async worker or the event
// loop, and names the command that put it there.
#include <gtest/gtest.h>

#include <future>

#include "kl/build_config.hpp"

#include "base/runtime.hpp"
#include "platform/commands.hpp"
#include "platform/http.hpp"
#include "platform/net/socket.hpp"
#include "platform/net/wait_place.hpp"

namespace kl {
namespace {

TEST(WaitPlace, OnlyPlainThreadsAndOutsideSharesMayWait) {
  const struct {
    ThreadRole role;
    const char* refusal;  // none: allowed
  } cases[] = {
      {ThreadRole::plain, nullptr},  // a test's thread, or one a facility made for its waits
      {ThreadRole::outside, nullptr},
      {ThreadRole::file_pool, "misplaced wait: a connect on the file commands' threads, for kl_x"},
      {ThreadRole::worker, "misplaced wait: a connect on an async worker, for kl_x"},
      {ThreadRole::event_loop, "misplaced wait: a connect on the event loop, for kl_x"},
  };
  for (const auto& c : cases) {
    auto refusal = net::misplaced_wait("a connect", c.role, "kl_x");
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal.value_or("allowed"), c.refusal);
    }
  }
  EXPECT_EQ(net::misplaced_wait("a name lookup", ThreadRole::worker, "").value_or(""),
            "misplaced wait: a name lookup on an async worker");
}

// Each entry point, started where the runtime runs it: the check's refusal, or "ok" once
// the wait went past the check (nothing listens on port 9 of loopback: refused at once).
using Wait = std::function<std::string()>;

template <class T>
std::string past_the_check(const Result<T>& r) {
  return r || r.error().rfind("misplaced wait", 0) != 0 ? "ok" : r.error();
}

const net::SocketAddress nobody{net::IpAddress::v4({127, 0, 0, 1}), 9};

const struct {
  const char* what;
  Wait wait;
} entry_points[] = {
    {"a name lookup", [] { return past_the_check(net::resolve_host("127.0.0.1", 9)); }},
    {"a name lookup", [] { return past_the_check(net::resolve_host_within("127.0.0.1", 9, std::chrono::seconds(1))); }},
    {"a connect", [] { return past_the_check(net::Socket::connect_tcp(nobody, std::chrono::seconds(3))); }},
    {"an HTTP exchange",
     [] {
       platform::HttpRequest r;
       r.url = "http://" + nobody.text() + "/";
       return past_the_check(platform::HttpClient({"Korvelin-desktop/test", std::chrono::seconds(3)}).send(r));
     }},
};

TEST(WaitPlace, EveryEntryPointRefusesTheFileThreadsAndWorkersAndAllowsAShare) {
  if (!build::test_build) GTEST_SKIP() << "only the test build checks";
  ASSERT_TRUE(net::checks_wait_places());
  Runtime runtime(1, 2);
  for (const auto& e : entry_points) {
    const std::string file_threads = "misplaced wait: " + std::string(e.what) + " on the file commands' threads";
    const std::string worker = "misplaced wait: " + std::string(e.what) + " on an async worker";
    std::promise<std::string> on_files, in_share, on_worker;
    ASSERT_TRUE(runtime.spawn_blocking([&] { on_files.set_value(e.wait()); }));
    // A place goes back just after its work answered: room for every entry point's.
    ASSERT_TRUE(
        runtime.spawn_outside({"probe", unsigned(std::size(entry_points))}, [&] { in_share.set_value(e.wait()); }));
    ASSERT_TRUE(runtime.spawn([&] { on_worker.set_value(e.wait()); }));
    EXPECT_EQ(on_files.get_future().get(), file_threads);
    EXPECT_EQ(in_share.get_future().get(), "ok") << e.what;
    EXPECT_EQ(on_worker.get_future().get(), worker);
    EXPECT_EQ(e.wait(), "ok") << "the test's own thread";
    ThreadMark loop(ThreadRole::event_loop);
    EXPECT_EQ(e.wait(), "misplaced wait: " + std::string(e.what) + " on the event loop");
  }
  runtime.stop();
}

// A command row of the wrong kind is named in the refusal, also for work it hands on.
TEST(WaitPlace, TheRefusalNamesTheCommandRowThatStartedTheWait) {
  if (!build::test_build) GTEST_SKIP() << "only the test build checks";
  ASSERT_TRUE(net::checks_wait_places());
  Runtime runtime(1, 2);
  CommandTable table(runtime);
  auto lookup = [](CommandCall& call) { call.answer->error(entry_points[0].wait()); };
  auto handed_on = [&runtime, lookup](CommandCall& call) {
    if (!runtime.spawn_blocking([call, lookup]() mutable { lookup(call); })) call.answer->error("busy");
  };
  table.add({{"kl_probe_files", lookup, Runs::blocking},
             {"kl_probe_task", handed_on, Runs::task},
             {"kl_probe_outside", lookup, Runs::outside, Body::copied, {"probe", 2}}});
  const struct {
    const char* command;
    const char* answer;
  } rows[] = {
      {"kl_probe_files", "misplaced wait: a name lookup on the file commands' threads, for kl_probe_files"},
      {"kl_probe_task", "misplaced wait: a name lookup on the file commands' threads, for kl_probe_task"},
      {"kl_probe_outside", "ok"},
  };
  for (const auto& row : rows) {
    auto [answer, reply] = recorded_answer();
    ASSERT_TRUE(table.dispatch({row.command, "main", Json::object(), {}, answer}));
    ASSERT_TRUE(reply.wait_for(10000)) << row.command;
    EXPECT_EQ(reply.text(), row.answer);
  }
  auto seen = net::misplaced_waits();
  EXPECT_NE(std::find(seen.begin(), seen.end(), rows[0].answer), seen.end()) << "the refusals are kept";
  runtime.stop();
}

}  // namespace
}  // namespace kl
