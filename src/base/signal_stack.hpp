#pragma once

namespace kl {

// Gives the calling thread an alternate signal stack, once: a thread that overflows its
// own stack can then still run a fatal-signal handler. A stack already in place (the
// sanitizers give every thread one) is kept. Freed when the thread ends.
void use_signal_stack();

}  // namespace kl
