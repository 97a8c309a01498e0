// The model-context server with a stand-in hub page, for tests that talk to it from
// outside. Commands come one a line on standard input ("kl_control_start", or a command
// name and its JSON arguments) and each answer goes out one a line; the page's own
// steps, and each script it was given, go to the file KL_CONTROL_EVENTS names.
//
// The stand-in page reads what the relay's script hands to `__klDesktopControl` and
// answers by the message's method:
//   "missing/..."            behaves as a page without a listener
//   "never"                  never answers
//   "null"                   answers null
//   "twice"                  answers twice, "first" then "second"
//   "late"                   answers 300 ms later (also as a notification)
//   "error/<code>"           answers an error object with that code
//   params.answerError       (any method) answers an error object with that code
//   anything else            answers {"result": {"method", "params", "session"}}
// When the file KL_CONTROL_NO_HUB names exists there is no hub window.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "control/commands.hpp"
#include "control/state.hpp"
#include "platform/fake/fake_app.hpp"
#include "windows/suite.hpp"

namespace {

using kl::Json;

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

void note(const std::string& line) {
  if (const char* events = std::getenv("KL_CONTROL_EVENTS")) std::ofstream(events, std::ios::app) << line << "\n";
}

// The JSON string literal that begins at `at`, as text; `at` moves past it.
std::string string_at(const std::string& s, std::size_t& at) {
  std::size_t end = at + 1;
  while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
  std::string literal = s.substr(at, end + 1 - at);
  at = end + 1;
  return Json::parse(literal).get<std::string>();
}

struct Handed {
  std::uint64_t id;
  Json message;
  std::string session;
};

// What the relay's script hands to the page's callback.
std::optional<Handed> read_script(const std::string& script) {
  auto call = script.find(";f(");
  auto parse = script.find(",JSON.parse(", call);
  auto session = script.find("),{id:", parse);
  if (call == std::string::npos || parse == std::string::npos || session == std::string::npos) return std::nullopt;
  Handed out;
  out.id = std::stoull(script.substr(call + 3, parse - call - 3));
  std::size_t at = parse + 12;
  out.message = Json::parse(string_at(script, at));
  at = session + 6;
  out.session = string_at(script, at);
  return out;
}

kl::RecordedReply run(kl::CommandTable& table, const std::string& name, Json args) {
  kl::CommandCall call;
  call.name = name;
  call.window = "main";
  call.payload = std::move(args);
  auto [answer, reply] = kl::recorded_answer();
  call.answer = answer;
  if (!table.dispatch(std::move(call))) answer->error(kl::command_not_found(name));
  reply.wait_for(10000);
  return reply;
}

}  // namespace

int main() {
  kl::platform::fake::FakeApp app;
  kl::Runtime runtime(2, 4);
  kl::ControlLimits limits;
  limits.hub_wait = env_ms("KL_CONTROL_HUB_WAIT_MS", limits.hub_wait);
  limits.http.request_time = env_ms("KL_CONTROL_REQUEST_MS", limits.http.request_time);
  limits.http.head_time = env_ms("KL_CONTROL_HEAD_MS", limits.http.head_time);
  kl::Control control(app, runtime, limits);
  kl::Suite suite("/nonexistent", true, std::nullopt);
  kl::ControlCommands context{suite, control};
  kl::CommandTable table(runtime);
  table.add(kl::control_commands(context));

  auto reply = [&](std::uint64_t id, const Json& answer) {
    note("answered " + std::to_string(id));
    run(table, "kl_control_reply", {{"id", id}, {"answer", answer}});
  };
  kl::platform::WindowOptions hub;
  hub.label = "main";
  auto* window = static_cast<kl::platform::fake::FakeWindow*>(*app.create_window(hub));
  window->page = [&](const std::string& script, kl::platform::ScriptDone done) {
    note("script " + script);
    auto handed = read_script(script);
    if (!handed) return done(kl::fail("not the relay's script"));
    const std::uint64_t id = handed->id;
    const Json& message = handed->message;
    const std::string& session = handed->session;
    note("request " + std::to_string(id) + " " + session + " " + message.dump());
    const std::string method = message.value("method", "");
    if (method.rfind("missing", 0) == 0) return done(std::string("false"));
    done(std::string("true"));
    const Json mid = message.contains("id") ? message["id"] : Json(nullptr);
    if (method == "never") return;
    if (method == "null") return reply(id, nullptr);
    if (method == "twice") {
      reply(id, {{"jsonrpc", "2.0"}, {"id", mid}, {"result", "first"}});
      return reply(id, {{"jsonrpc", "2.0"}, {"id", mid}, {"result", "second"}});
    }
    if (method == "late") {
      std::thread([&, id, mid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reply(id, {{"jsonrpc", "2.0"}, {"id", mid}, {"result", "late"}});
      }).detach();
      return;
    }
    std::optional<std::int64_t> code;
    if (method.rfind("error/", 0) == 0) code = std::stoll(method.substr(6));
    if (auto p = message.find("params"); p != message.end() && p->is_object() && p->contains("answerError"))
      code = (*p)["answerError"].get<std::int64_t>();
    if (code) {
      Json error = {{"code", *code}, {"message", "page error"}};
      return reply(id, {{"jsonrpc", "2.0"}, {"id", mid}, {"error", error}});
    }
    Json result = {{"method", method}, {"session", session}};
    if (message.contains("params")) result["params"] = message["params"];
    reply(id, {{"jsonrpc", "2.0"}, {"id", mid}, {"result", result}});
  };

  const char* no_hub = std::getenv("KL_CONTROL_NO_HUB");
  std::string line, pending;
  for (;;) {
    if (no_hub && std::filesystem::exists(no_hub) && app.window("main")) app.remove_window("main");
    app.drain();
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 2) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto space = line.find(' ');
      Json args = space == std::string::npos ? Json::object() : Json::parse(line.substr(space + 1));
      auto r = run(table, line.substr(0, space), std::move(args));
      std::cout << (r.kind() == kl::RecordedReply::Kind::error ? "error: " : "") << r.text() << std::endl;
    }
  }
  control.close_for_exit();
  runtime.stop();
  return 0;
}
