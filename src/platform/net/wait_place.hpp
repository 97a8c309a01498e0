#pragma once
// A wait on an outside party (a name lookup, a connect, an HTTP exchange) belongs to its
// facility's share of the blocking pool, or to a thread of its own: never to the file
// commands' threads, an async worker or the event loop, which would all wait behind it. In
// the test build each such wait looks where it was started and refuses a wrong place, so
// that every test driving one finds a command row of the wrong kind; the shipped program
// looks at nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kl::net {

// Whether the network layer checks where its waits start: the test build's choice.
bool checks_wait_places();

// The refusal for a wait named `what` ("a name lookup") started on a thread of `role`
// working for `job`, or none where such a wait may start.
std::optional<std::string> misplaced_wait(std::string_view what, ThreadRole role, std::string_view job);

// In the test build: fails on a thread where a wait must not start (the refusal also goes
// to the error output and to `misplaced_waits`). Elsewhere always ok.
Status wait_allowed_here(std::string_view what);

// The refusals so far, the first hundred of them, oldest first.
std::vector<std::string> misplaced_waits();

}  // namespace kl::net
