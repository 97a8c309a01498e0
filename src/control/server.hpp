#pragma once
// Starting, stopping and describing the server, and replacing its token.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/state.hpp"

namespace kl {

inline constexpr std::uint16_t first_control_port = 47615;
inline constexpr int control_ports = 20;
inline constexpr std::string_view no_free_port = "no free port near 47615";

// "http://127.0.0.1:<port>/mcp"
std::string control_url(std::uint16_t port);

// The ControlStatus of a running server: port, running, token, url.
nlohmann::ordered_json control_status(const ControlServer& server);
nlohmann::ordered_json stopped_status();

// Starts the server unless it runs; its status either way.
Result<nlohmann::ordered_json> start_control(Control& control);
// Stops a running server: no new request is taken, the listening socket closes at once,
// sessions end and the address file goes. Requests already taken finish.
void stop_control(Control& control);
nlohmann::ordered_json control_server_status(Control& control);
// Replaces the token (and a running server's, whose sessions all end).
Result<std::string> renew_control_token(Control& control);
// Whether a running server had a session of that name, now removed.
bool drop_control_session(Control& control, const std::string& name);

// Runs the server loop on the blocking pool for as long as the server runs; false when
// the pool takes no more work.
bool spawn_control_server(Runtime& runtime, std::shared_ptr<ControlServer> server);
// Takes each request off the queue and hands it to a thread of its own.
void control_server_loop(const std::shared_ptr<ControlServer>& server);

}  // namespace kl
