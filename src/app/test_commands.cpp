// Commands that exist only in builds configured for tests: the end-to-end tests and the
// bridge benchmark use them to see the command entry's round trips from a real page.
#include "app/commands.hpp"
#include "kl/build_config.hpp"

#if KL_TEST_BUILD
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/command_args.hpp"
#endif

namespace kl {

#if KL_TEST_BUILD
namespace {

// Appends the page's JSON arguments, with the calling window, as one line to the file
// named by KL_TEST_REPORT: what the harness reads back.
void report(CommandCall& call) {
  const char* path = std::getenv("KL_TEST_REPORT");
  if (!path || call.has_raw_body()) {
    call.answer->error("invalid: no report file");
    return;
  }
  Json line{{"window", call.window}, {"report", std::get<Json>(call.payload)}};
  std::ofstream out(path, std::ios::app);
  out << line.dump() << '\n';
  out.flush();
  if (!out) {
    call.answer->error("error: the report could not be written");
    return;
  }
  call.answer->null();
}

// Answers what arrived: the arguments, the calling window and the x-kl- headers.
void json_echo(CommandCall& call) {
  Json headers = Json::object();
  for (const auto& [name, value] : call.headers.all()) headers[name] = value;
  Json args = call.has_raw_body() ? Json(std::get<Bytes>(call.payload).size()) : std::get<Json>(call.payload);
  call.answer->json(Json{{"args", args}, {"window", call.window}, {"headers", headers}});
}

// The raw body back, byte for byte.
void bytes_echo(CommandCall& call) {
  auto body = body_bytes(call.payload);
  if (!body) {
    call.answer->error("expected bytes");
    return;
  }
  call.answer->bytes(std::move(*body));
}

// `size` bytes of a known pattern (byte i is i * 31 + 7, modulo 256).
void bytes_make(CommandCall& call) {
  auto size = args::required<std::uint64_t>(call, "size");
  if (!size) return;
  if (*size > (std::uint64_t(1) << 30)) {
    call.answer->error("invalid: too large");
    return;
  }
  Bytes out(*size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 31 + 7);
  call.answer->bytes(std::move(out));
}

// The same bytes, made in the answer's own room, which the command then keeps for `ms`
// milliseconds (at most 10 s) before it answers: a test can act while the room is taken
// and its answer not yet written.
void bytes_in_room(CommandCall& call) {
  auto size = args::required<std::uint64_t>(call, "size");
  auto ms = args::required<std::uint64_t>(call, "ms");
  if (!size || !ms) return;
  if (*size > (std::uint64_t(1) << 30)) {
    call.answer->error("invalid: too large");
    return;
  }
  auto room = call.answer->room(*size);
  if (!room) {
    call.answer->error(std::string(busy_error));
    return;
  }
  auto bytes = room->bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 31 + 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 10000)));
  call.answer->bytes(std::move(*room));
}

// The length of the raw body and, with header x-kl-check "1", whether it holds the
// pattern of kl_test_bytes (the benchmark leaves the check out).
void bytes_take(CommandCall& call) {
  const Bytes* body = std::get_if<Bytes>(&call.payload);
  if (!body) {
    call.answer->error("expected bytes");
    return;
  }
  Json answer{{"size", body->size()}};
  if (auto check = call.headers.find("x-kl-check"); check && *check == "1") {
    bool pattern = true;
    for (std::size_t i = 0; i < body->size() && pattern; ++i) pattern = (*body)[i] == std::uint8_t(i * 31 + 7);
    answer["pattern"] = pattern;
  }
  call.answer->json(answer);
}

// The raw body's length, whether the command read it where the page wrote it, and whether
// it holds the pattern of kl_test_bytes; then keeps the body for `x-kl-hold-ms`
// milliseconds (at most 10 s), so that a test can see its answer and its room among the
// bytes in flight wait for it.
void bytes_hold(CommandCall& call) {
  if (!call.has_raw_body()) {
    call.answer->error("expected bytes");
    return;
  }
  const auto body = call.raw_body();
  bool pattern = true;
  for (std::size_t i = 0; i < body.size() && pattern; ++i) pattern = body[i] == std::uint8_t(i * 31 + 7);
  call.answer->json(
      Json{{"size", body.size()}, {"in_place", std::holds_alternative<BodyView>(call.payload)}, {"pattern", pattern}});
  const std::string* hold = call.headers.find("x-kl-hold-ms");
  const long ms = hold ? std::strtol(hold->c_str(), nullptr, 10) : 0;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10000L)));
}

// The error text the page asked for.
void fail_with(CommandCall& call) {
  auto text = args::required<std::string>(call, "text");
  if (!text) return;
  call.answer->error(*text);
}

// Answers nothing: the answer's own guard must still settle the page's promise.
void forget(CommandCall&) {}

std::vector<CommandEntry> rows() {
  return {
      {"kl_test_report", report, Runs::blocking},
      {"kl_test_json", json_echo, Runs::event_loop},
      {"kl_test_echo", bytes_echo, Runs::task},
      {"kl_test_bytes", bytes_make, Runs::task},
      {"kl_test_take", bytes_take, Runs::task},
      {"kl_test_room", bytes_in_room, Runs::blocking},
      {"kl_test_hold", bytes_hold, Runs::blocking, Body::in_place},
      {"kl_test_fail", fail_with, Runs::event_loop},
      {"kl_test_forget", forget, Runs::task},
      // The same bytes answered on the event-loop thread, where a large answer must not
      // be put into shared memory.
      {"kl_test_loop_bytes", bytes_make, Runs::event_loop},
  };
}

}  // namespace

std::vector<CommandEntry> test_commands() { return rows(); }
#else
std::vector<CommandEntry> test_commands() { return {}; }
#endif

}  // namespace kl
