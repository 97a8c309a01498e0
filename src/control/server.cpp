/*
 * Brings the local control server up and down and keeps its token, sessions and address file in
 * step. A start binds a loopback port, fills the token cell that the head check reads, and puts
 * the request loop on the blocking pool. The loop passes requests to detached threads, which share
 * ownership of the server with it. Commands that touch the running server hold the server lock, so
 * a start, a stop and a renewal change it one at a time.
 */
#include "control/server.hpp"

#include <system_error>
#include <thread>

#include "base/runtime.hpp"
#include "control/connect_file.hpp"
#include "control/requests.hpp"
#include "control/token.hpp"
#include "platform/commands.hpp"

namespace kl {

using nlohmann::ordered_json;

std::string control_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

ordered_json control_status(const ControlServer& server) {
  ordered_json out;
  out["port"] = server.port;
  out["running"] = true;
  out["token"] = server.token();
  out["url"] = control_url(server.port);
  return out;
}

ordered_json stopped_status() { return ordered_json{{"running", false}}; }

namespace {

// Tries ports 47615 to 47634 in turn and returns the first listener that binds, or null when none
// does. The check is built anew for each port because it compares heads against the port it
// serves; it shares the cell, so a token set later reaches it.
std::unique_ptr<platform::HttpServer> listen_near(Control& control, const std::shared_ptr<TokenCell>& token) {
  for (int i = 0; i < control_ports; ++i) {
    const auto port = std::uint16_t(first_control_port + i);
    auto check = [token, port](const platform::RequestHead& head) { return check_control_head(head, port, *token); };
    auto http = platform::HttpServer::listen(control.runtime, "127.0.0.1", port, control.limits.http, check);
    if (http) return std::move(*http);
  }
  return nullptr;
}

}  // namespace

Result<ordered_json> start_control(Control& control) {
  std::lock_guard guard(control.server_lock);
  if (control.server) return control_status(*control.server);
  // Until a port is bound no token is made; the head check reads the cell only once a
  // request arrives, by when it holds the token.
  auto token = std::make_shared<TokenCell>("");
  auto http = listen_near(control, token);
  if (!http) return fail(std::string(no_free_port));
  {
    // A token left by an earlier start or renewal is used again, so clients that hold it can still
    // connect after a stop and start.
    std::lock_guard token_guard(control.token_lock);
    if (!control.token) {
      auto made = new_control_token();
      if (!made) return fail(made.error());
      control.token = std::move(*made);
    }
    token->set(*control.token);
  }
  const auto port = http->port();
  auto server = std::make_shared<ControlServer>(std::move(http), token, port, control.app, control.replies);
  if (!spawn_control_server(control.runtime, server)) return fail(std::string(busy_error));
  auto status = control_status(*server);
  write_connect_file(status["url"].get<std::string>(), status["token"].get<std::string>());
  // Stored only once the loop has been spawned: after a failure above it stays null, and the next
  // start tries afresh.
  control.server = std::move(server);
  return status;
}

void stop_control(Control& control) {
  std::lock_guard guard(control.server_lock);
  // Moving the pointer out makes a second stop return early. Request threads hold their own shared
  // pointers, so the server object outlives this call while they finish.
  auto server = std::move(control.server);
  if (!server) return;
  server->http->unblock();
  server->with_sessions([](SessionTable& sessions) { sessions.clear(); });
  if (auto path = connect_file_path()) remove_connect_file(*path);
}

ordered_json control_server_status(Control& control) {
  std::lock_guard guard(control.server_lock);
  return control.server ? control_status(*control.server) : stopped_status();
}

Result<std::string> renew_control_token(Control& control) {
  auto token = new_control_token();
  if (!token) return token;
  {
    // Released before the server lock is taken: start_control nests the two the other way round,
    // and holding both here could deadlock with it.
    std::lock_guard token_guard(control.token_lock);
    control.token = *token;
  }
  std::lock_guard guard(control.server_lock);
  if (auto& server = control.server) {
    server->set_token(*token);
    server->with_sessions([](SessionTable& sessions) { sessions.clear(); });
    write_connect_file(control_url(server->port), *token);
  }
  return token;
}

bool drop_control_session(Control& control, const std::string& name) {
  std::lock_guard guard(control.server_lock);
  if (!control.server) return false;
  return control.server->with_sessions([&](SessionTable& sessions) { return sessions.erase(name) > 0; });
}

bool spawn_control_server(Runtime& runtime, std::shared_ptr<ControlServer> server) {
  return runtime.spawn_blocking([server = std::move(server)] { control_server_loop(server); });
}

void control_server_loop(const std::shared_ptr<ControlServer>& server) {
  // A null request ends the loop, which gives the thread back to the pool.
  while (auto request = server->http->next()) {
    // A thread per request, as each may wait long for the hub page; their number is
    // bounded by the requests the HTTP server serves at once.
    try {
      std::thread([request = std::move(request), server] { handle_control_request(*request, server); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the request is dropped, which answers it with an empty 500.
    }
  }
}

}  // namespace kl
