/*
 * Decides whether a wait may start on the current thread, and records the refusals. The check
 * takes the thread's role and job, turns a wrong place into a text, and hands that text to the
 * caller as the failure. The list of refusals is shared by all threads under one lock.
 */
#include "platform/net/wait_place.hpp"

#include <cstdio>
#include <mutex>

#include "kl/build_config.hpp"

namespace kl::net {

namespace {

// Bounds the list's memory; later refusals are still printed and returned.
constexpr std::size_t kept_refusals = 100;

std::mutex refusals_lock;
std::vector<std::string> refusals;

std::string_view place_name(ThreadRole role) {
  switch (role) {
    case ThreadRole::event_loop:
      return "the event loop";
    case ThreadRole::worker:
      return "an async worker";
    case ThreadRole::file_pool:
      return "the file commands' threads";
    default:
      return {};
  }
}

}  // namespace

bool checks_wait_places() { return build::test_build; }

// Pure, so it can be asked about any role. A connect on a worker without a job gives "misplaced
// wait: a connect on an async worker".
std::optional<std::string> misplaced_wait(std::string_view what, ThreadRole role, std::string_view job) {
  // A plain thread is a test's own, or one a facility made for its waits; an outside share
  // is where waits belong.
  if (role == ThreadRole::plain || role == ThreadRole::outside) return std::nullopt;
  std::string text = "misplaced wait: " + std::string(what) + " on " + std::string(place_name(role));
  if (!job.empty()) text += ", for " + std::string(job);
  return text;
}

Status wait_allowed_here(std::string_view what) {
  if (!checks_wait_places()) return ok_status();
  auto refusal = misplaced_wait(what, thread_role(), thread_job());
  if (!refusal) return ok_status();
  std::fprintf(stderr, "%s\n", refusal->c_str());
  {
    std::lock_guard g(refusals_lock);
    if (refusals.size() < kept_refusals) refusals.push_back(*refusal);
  }
  return fail(*refusal);
}

std::vector<std::string> misplaced_waits() {
  // The copy is made under the lock, so callers can read it while other threads add more.
  std::lock_guard g(refusals_lock);
  return refusals;
}

}  // namespace kl::net
