#pragma once
// What the shell and its reaper say to each other over the reaper's descriptor 3, a
// SOCK_SEQPACKET socket: one message per packet, so neither side ever parses a stream.
#include <cstdint>

namespace kl::platform::reaper {

// The descriptor the reaper finds its socket on.
inline constexpr int socket_fd = 3;

// After the shell asked for the end, the reaper's time to end its tree before its keeper
// kills it. Ending a tree takes milliseconds; a reaper still there has been wedged.
inline constexpr long keeper_grace_ms = 1000;

// Reaper to shell.
struct Report {
  enum Kind : std::int32_t {
    started = 1,       // the program runs; `value` is unused
    cannot_start = 2,  // `value`: the error number of its exec
    exited = 3,        // `value`: its exit code
    signalled = 4,     // `value`: the signal that ended it
  };
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

// Shell to reaper: a signal number for the program's group. The end of the shell's
// writing (a shutdown, a close, the shell's own end) asks for the whole tree's end.
struct Request {
  std::int32_t signal = 0;
};

}  // namespace kl::platform::reaper
