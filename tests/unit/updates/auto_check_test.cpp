// The automatic check on a clock the test moves: when it checks, and that it ends when
// the shell stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fake/fake_clock.hpp"
#include "support/temp_folder.hpp"
#include "updates/auto_check.hpp"

namespace {

using kl::Prefs;
using nlohmann::json;

// The wall time, in milliseconds, at which the cases below begin.
constexpr std::uint64_t start_ms = 1'800'000'000'000;

// Pins the edge of the day: an age of exactly 86,400,000 ms is due, one millisecond less is not. A
// last check that lies in the future counts as due.
TEST(AutoCheckDue, Table) {
  struct Case {
    const char* why;
    std::optional<std::uint64_t> at;
    std::uint64_t now;
    bool due;
  } cases[] = {
      {"no last check", std::nullopt, start_ms, true},
      {"86,399,999 ms old", start_ms - 86'399'999, start_ms, false},
      {"86,400,000 ms old", start_ms - 86'400'000, start_ms, true},
      {"a future at", start_ms + 1, start_ms, true},
      {"just now", start_ms, start_ms, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::auto_check_due(c.at, c.now), c.due) << c.why;
}

// Waits up to two minutes for a condition.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 12000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// Runs the real thread on two clocks: `clock` ends its sleeps, `wall` dates its checks. The thread
// is declared last, so it is destroyed first, while the objects it refers to still exist. The wall
// time and the counter are atomic because the check callback uses them too.
struct AutoWorld {
  kl::test::TempFolder dir;
  kl::platform::fake::FakeClock clock{true};
  std::atomic<std::uint64_t> wall{start_ms};
  std::unique_ptr<kl::Updates> updates;
  std::atomic<int> checks{0};
  std::unique_ptr<kl::AutoUpdates> thread;

  explicit AutoWorld(json updates_config = {{"endpoint", "https://x/"}, {"pubkey", "K"}},
                     std::optional<Prefs> prefs = std::nullopt) {
    kl::ShellConfig cfg;
    cfg.updates = updates_config;
    if (prefs) dir.write("data/updates.json", kl::update_prefs_text(*prefs));
    updates = kl::make_updates(cfg, {false, true, true, ""}, (dir / "data/updates.json").string(), "1.0.0",
                               [this] { return wall.load(); });
    thread = std::make_unique<kl::AutoUpdates>(*updates, clock, [this] {
      // A check records its time, as the real one does.
      updates->change_prefs([&](Prefs& p) {
        p.last = kl::LastCheck{wall.load(), "current", "", "", false, ""};
        return true;
      });
      ++checks;
    });
  }
  // Moves both clocks on and waits until the thread sleeps again.
  void pass(std::uint64_t seconds) {
    // Counted before the clock moves: one more wait afterwards shows that the thread woke, did its
    // work and went back to sleep.
    const auto waits = clock.waits().size();
    // The wall time moves first, since the advance may wake the thread at once and it then reads
    // this value.
    wall += seconds * 1000;
    clock.advance(seconds);
    EXPECT_TRUE(eventually([&] { return clock.waits().size() > waits; }));
  }
  void first_sleep() {
    EXPECT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
  }
};

TEST(AutoUpdateThread, AFreshInstallChecksAfter30SecondsThenNotForADay) {
  AutoWorld w;
  w.first_sleep();
  EXPECT_EQ(w.clock.waits().front(), 30u);
  // 29 seconds end no wait: nothing can have checked yet.
  w.wall += 29'000;
  w.clock.advance(29);
  EXPECT_EQ(w.checks, 0);
  w.pass(1);
  EXPECT_EQ(w.checks, 1);
  // The check was recorded at start + 30 s. After 23 passes it is 23 hours old and not due; the
  // next pass makes it 86,400,000 ms old, which is due.
  for (int hour = 1; hour < 24; ++hour) w.pass(3600);
  EXPECT_EQ(w.checks, 1);
  w.pass(3600);
  EXPECT_EQ(w.checks, 2);
  EXPECT_EQ(w.clock.waits().back(), 3600u);
}

TEST(AutoUpdateThread, ChecksOnlyWhenAllowedAndDue) {
  struct Case {
    const char* why;
    json config;
    std::optional<Prefs> prefs;
    int checks;
  } cases[] = {
      {"the person chose off", {{"endpoint", "https://x/"}, {"pubkey", "K"}}, Prefs{false, std::nullopt}, 0},
      {"configured off", {{"endpoint", "https://x/"}, {"pubkey", "K"}, {"auto", false}}, std::nullopt, 0},
      {"a future at",
       {{"endpoint", "https://x/"}, {"pubkey", "K"}},
       Prefs{std::nullopt, kl::LastCheck{start_ms + 3'600'000, "current", "", "", true, ""}},
       1},
      {"checked an hour ago",
       {{"endpoint", "https://x/"}, {"pubkey", "K"}},
       Prefs{std::nullopt, kl::LastCheck{start_ms - 3'600'000, "current", "", "", true, ""}},
       0},
  };
  // After the 30 s pass the future time is still 3,570,000 ms ahead, so a check runs; the one from
  // an hour ago is 3,630,000 ms old, far short of a day.
  for (const auto& c : cases) {
    AutoWorld w(c.config, c.prefs);
    w.first_sleep();
    w.pass(30);
    EXPECT_EQ(w.checks, c.checks) << c.why;
  }
}

TEST(AutoUpdateThread, EndsWhenTheShellStops) {
  AutoWorld w;
  w.first_sleep();
  // The fake clock has not moved, so stop itself has to end the first wait.
  w.thread->stop();  // joins: returns only once the thread has ended
  EXPECT_EQ(w.checks, 0);
}

}  // namespace
