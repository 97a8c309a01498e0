#pragma once
#include <source_location>
#include <string_view>

namespace kl {

// Writes every fatal error of any thread into the start-up log, then lets the standard
// report and end follow: an uncaught exception (std::terminate, then the previous
// handler) and the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS; then
// the default action). The calling thread gets an alternate signal stack, so a stack
// overflow still leaves its line.
void install_panic_hook();

// A fatal error the shell finds itself (it cannot build the application): the line
// "PANIC panicked at <file>:<line>:<column>:\n<text>", placed where the caller stands.
void mark_panic(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace kl
