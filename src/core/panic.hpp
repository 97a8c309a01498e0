#pragma once

namespace kl {
// Writes every fatal error of any thread into the start-up log before the standard
// report: an uncaught exception (std::terminate) and the fatal signals.
void install_panic_hook();
// The line a fatal error leaves: "PANIC panicked at <where>:\n<text>".
void mark_panic(const char* where, const char* text);
}  // namespace kl
