#pragma once
// Runs of the `claude` tool for "Connect your AI": fixed argument lists, a bounded run,
// the two outputs read at once and kept only as far as the answer needs them.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"

namespace kl {

struct RunOutput {
  int code = 1;
  std::string out;
};

// A run that has not ended after this long is stopped: the tool may wait on a network or
// a prompt nobody sees, and the hub's call would hold a place in the pool for ever.
inline constexpr std::chrono::milliseconds connect_run_bound = std::chrono::minutes(5);
// Characters of `out` answered.
inline constexpr std::size_t run_output_chars = 4000;
// Bytes of each output stream kept; 4,000 characters of UTF-8 take at most 16,000.
inline constexpr std::size_t run_stream_bytes = 16 * 1024;

// Whether `claude` with these arguments is one of the three command lines that may run.
bool is_connect_command_line(std::string_view cmd, std::span<const std::string> args);

// Starts `program` and calls `done` once with its output (or the system's text of a
// failure to start it), on one of `executor`'s threads. Past `bound` its process group
// is killed, and the answer is code 1 with the output so far.
void run_connect_program(boost::asio::any_io_executor executor, std::string program, std::vector<std::string> args,
                         std::chrono::milliseconds bound, std::function<void(Result<RunOutput>)> done);

}  // namespace kl
