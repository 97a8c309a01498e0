#pragma once
// The handling of one HTTP request to the server, on a thread of its own: the checks and
// their refusals, the sessions, the hand-over to the hub page and the answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/state.hpp"
#include "platform/http_server.hpp"

namespace kl {

inline constexpr std::size_t max_control_body = 4 * 1024 * 1024;

// Handles one request completely and always answers it (a body that cannot be read
// leaves it to the HTTP server's empty 500).
void handle_control_request(platform::ServerRequest& request, const std::shared_ptr<ControlServer>& server);

// The checks a request's head answers alone (a declared body over the limit, host, origin,
// path and token, in this order),
// run by the HTTP server as soon as the head has arrived, before its body is read: the
// refusal, or none. A head whose length the server could not read gets none unless that
// length is plainly over the limit, and so the server's empty 500.
std::optional<platform::ServerReply> check_control_head(const platform::RequestHead& head, std::uint16_t port,
                                                        const TokenCell& token);

// The first header of that name, names compared ignoring ASCII case.
std::optional<std::string> find_header(const platform::HttpHeaders& headers, std::string_view name);
std::optional<std::string> find_header(const platform::ServerRequest& request, std::string_view name);

// {"error":{"code","message"},"id","jsonrpc":"2.0"}
Json jsonrpc_error(const Json& id, std::int64_t code, std::string_view message);

platform::ServerReply control_response(unsigned status, const std::optional<Json>& body,
                                       platform::HttpHeaders extra = {});
void send_control_response(platform::ServerRequest& request, unsigned status, const std::optional<Json>& body,
                           platform::HttpHeaders extra = {});

bool end_mcp_session(const std::optional<std::string>& id, ControlServer& server);

// A refusal (the error object), an ordinary request of a session (monostate), or the
// client name of a stateless request.
using McpHeaderCheck = std::variant<std::monostate, Json, std::string>;
McpHeaderCheck check_mcp_headers(const Json& message, const platform::ServerRequest& request);

std::string decode_mcp_header(std::string_view value);
std::string clean_client_name(std::string_view value);
std::optional<std::string> pick_oldest_session(const SessionTable& table);
// Enters a name not yet in the table as used `now`, the least recently used entry evicted
// first when the table is full; a name already there is left as it is.
void enter_session(SessionTable& table, const std::string& name, SteadyClock::time_point now);

}  // namespace kl
