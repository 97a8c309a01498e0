// With the shell's own pools and command table: a facility whose peer never answers keeps
// only its share of the blocking pool, so the file commands and the app scheme still answer
// meanwhile; the quit's stop ends what it holds.
#include <gtest/gtest.h>

#include <future>

#include "kl/build_config.hpp"

#include "app/setup.hpp"
#include "files/grants.hpp"
#include "platform/http.hpp"
#include "protocol/scheme.hpp"
#include "protocol/site.hpp"
#include "support/peers.hpp"
#include "support/shell_fixture.hpp"
#include "support/site_standin.hpp"

namespace {

// The waits are held for two minutes; a test that fails waits no longer than this for them.
constexpr int long_before_the_bound_ms = 20000;

kl::RecordedReply cloud_wait(kl::CommandTable& table) {
  kl::CommandCall c;
  c.name = "kl_cloud_request";
  c.window = "app-korvelin-1";
  c.headers.set("x-kl-method", "GET");
  c.headers.set("x-kl-path", "/api/v1/sync/wait");
  c.payload = kl::Bytes{};
  auto [answer, reply] = kl::recorded_answer();
  c.answer = answer;
  EXPECT_TRUE(table.dispatch(std::move(c)));
  return reply;
}

TEST(OutsideWaits, FilesAndTheAppSchemeAnswerWhileAFacilitysPeerHoldsEveryCall) {
  kl::test::SiteStandIn website;
  website.script({{"GET /api/v1/sync/wait", {{{"status", 200}, {"stall", true}}}}});
  const kl::RuntimeLimits shell_pools;
  kltest::ShellWorld w(shell_pools);
  w.website = website.url();
  w.minimal_states(false);
  w.credentials.plant(kl::build::bundle_id, "127.0.0.1", std::string(kl::build::token_prefix) + "e2e");
  const auto drawing = w.dir.write("home/drawing.txt", "lines");
  kl::grant_file(*w.shell.grants, drawing.string());

  // As many calls as the pool has threads: without the share they would hold them all.
  const std::size_t calls = shell_pools.blocking_threads + shell_pools.outside_threads;
  std::vector<kl::RecordedReply> waits;
  for (std::size_t i = 0; i < calls; ++i) waits.push_back(cloud_wait(*w.shell.commands));
  // The cloud requests' share reaches the website; the calls past it hear "busy" at once.
  const std::size_t share = kl::cloud_share.threads;
  ASSERT_TRUE(kltest::eventually([&] { return website.requests().size() >= share; }));
  std::size_t busy = 0;
  for (const auto& wait : waits)
    if (wait.wait_for(0)) {
      EXPECT_EQ(wait.text(), kl::busy_error);
      ++busy;
    }
  EXPECT_EQ(busy, calls - share);

  auto read = w.call("kl_read_file", "main", {{"path", drawing.string()}});
  // (`call` waits five seconds at most.)
  ASSERT_TRUE(read.wait_for(long_before_the_bound_ms)) << "the file command waited behind the website";
  EXPECT_EQ(kl::to_string(read.bytes()), "lines");

  kl::Site site = kl::make_site(w.dir / "site", {});
  std::promise<int> page;
  ASSERT_TRUE(w.runtime.spawn_blocking([&site, &page] {
    kl::platform::SchemeRequest index{"GET", "korvelin://localhost/index.html", "/index.html", {}};
    page.set_value(kl::serve_scheme_request(site, index).status);
  }));
  auto status = page.get_future();
  ASSERT_EQ(status.wait_for(std::chrono::milliseconds(long_before_the_bound_ms)), std::future_status::ready)
      << "the app scheme waited behind the website";
  EXPECT_EQ(status.get(), 200);

  EXPECT_EQ(website.requests().size(), share) << "no call past the share reached the website";
  std::size_t open = 0;
  for (const auto& wait : waits) open += !wait.wait_for(0);
  EXPECT_EQ(open, share) << "the website's calls were still waiting meanwhile";

  // The quit's stop hook ends them without a word from the website.
  kl::stop_outside_waits(w.shell);
  for (const auto& wait : waits) {
    ASSERT_TRUE(wait.wait_for(long_before_the_bound_ms));
    if (wait.text() != kl::busy_error) {
      EXPECT_EQ(wait.text(), "network: the request was cancelled");
    }
  }
  kl::platform::resume_http_transfers();
}

}  // namespace
