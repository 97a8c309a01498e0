/*
 * Checks a `claude` command line against a fixed list and runs it as a coroutine. Three tasks go
 * on side by side: one waits for the program's end or the time bound and then kills what is left,
 * the other two empty its output pipes. Only when all three have finished is the answer put
 * together and `done` called. The caller must check the command line first, because the run itself
 * does not.
 */
#include "connect/run.hpp"

#include <signal.h>

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/detached.hpp"
#include "base/text.hpp"
#include "files/file_ops.hpp"
#include "platform/process.hpp"

namespace kl {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const std::vector<std::vector<std::string_view>> command_lines = {
    {"mcp", "add", "korvelin", "--scope", "user", "--", "npx", "-y", "@korvelinhq/mcp", "connect"},
    {"mcp", "remove", "korvelin", "--scope", "user"},
    {"mcp", "list"},
};

// Reads to the end, keeping the first `run_stream_bytes`: the rest is drained so that the
// program never blocks on a full pipe.
asio::awaitable<void> read_kept(asio::posix::stream_descriptor& stream, std::string& kept) {
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Cannot wrap below zero, as `kept` never grows past the limit. With 16,000 bytes kept, a read
    // of 8,192 adds 384; later reads add nothing but still empty the pipe.
    std::size_t room = run_stream_bytes - kept.size();
    kept.append(buf.data(), std::min(n, room));
    if (ec) co_return;
  }
}

// If the program ends first, `||` in `watch` cancels this wait; the error lands in `ec` instead of
// being thrown.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Whatever the program left running keeps the pipes open; its tree is killed once the
// bound passed, so the reads end too.
asio::awaitable<platform::ProcessEnd> watch(platform::Process& p, std::chrono::milliseconds bound) {
  co_await (p.ended() || sleep_for(bound));
  // Needed after a normal end as well: a child left behind could hold a pipe open and keep
  // `read_kept` waiting.
  p.end_tree();
  co_await p.ended();
  co_return p.reap();
}

asio::awaitable<void> run(std::string program, std::vector<std::string> args, std::chrono::milliseconds bound,
                          std::function<void(Result<RunOutput>)> done) {
  // Named, not a temporary in the call: g++ 12 frees such temporaries of a coroutine twice.
  auto executor = co_await asio::this_coro::executor;
  platform::ProcessLaunch launch;
  launch.program = program;
  launch.args = std::move(args);
  auto started = platform::Process::start(launch, executor);
  if (!started) {
    done(fail(started.error()));
    co_return;
  }
  // `p` points into what `started` holds, so `started` has to live until the reads are over.
  platform::Process& p = **started;
  std::string out, err;
  platform::ProcessEnd end = co_await (watch(p, bound) && read_kept(p.out(), out) && read_kept(p.err(), err));
  RunOutput result;
  result.code = end.code.value_or(1);
  // Error output follows standard output, and the limit covers both together: after 3,900
  // characters of `out`, 100 of `err` fit.
  result.out = first_chars(lossy_utf8(out) + lossy_utf8(err), run_output_chars);
  done(std::move(result));
}

}  // namespace

bool is_connect_command_line(std::string_view cmd, std::span<const std::string> args) {
  if (cmd != "claude") return false;
  for (const auto& line : command_lines)
    if (std::equal(line.begin(), line.end(), args.begin(), args.end())) return true;
  return false;
}

void run_connect_program(asio::any_io_executor executor, std::string program, std::vector<std::string> args,
                         std::chrono::milliseconds bound, std::function<void(Result<RunOutput>)> done) {
  // The strand keeps the watcher and the two readers from running at the same moment on different
  // threads of `executor`. The arguments move into the coroutine, which outlives this call.
  spawn_detached(asio::make_strand(executor), run(std::move(program), std::move(args), bound, std::move(done)),
                 "connect program");
}

}  // namespace kl
