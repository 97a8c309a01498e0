#include "control/requests.hpp"

#include <algorithm>
#include <charconv>

#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "control/relay.hpp"
#include "control/token.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

// MCP messages nest deeper than settings files; deeper than this is refused as not JSON,
// since printing and comparing values recurse.
constexpr int max_message_depth = 256;

// The refusals, in the order of the checks.
enum class Refusal {
  too_large,
  host,
  origin,
  path,
  token,
  query,
  get,
  no_such_session,
  method,
  content_type,
  not_json,
  batch,
  not_object,
  no_session_id,
  session_ended,
};

struct RefusalRow {
  unsigned status;
  std::int64_t code;
  std::string_view message;
};

RefusalRow row_of(Refusal r) {
  switch (r) {
    case Refusal::too_large:
      return {413, -32000, "Too large"};
    case Refusal::host:
      return {403, -32000, "Forbidden host"};
    case Refusal::origin:
      return {403, -32000, "Requests from web pages are refused"};
    case Refusal::path:
      return {404, -32000, "Not found"};
    case Refusal::token:
      return {401, -32000, "A valid token is needed (Authorization: Bearer …)"};
    case Refusal::query:
      return {400, -32000, "No query strings"};
    case Refusal::get:
      return {405, -32000, "No event stream here: POST JSON-RPC messages"};
    case Refusal::no_such_session:
      return {404, -32000, "No such session"};
    case Refusal::method:
      return {405, -32000, "POST only"};
    case Refusal::content_type:
      return {415, -32000, "Content-Type must be application/json"};
    case Refusal::not_json:
      return {400, -32700, "Parse error"};
    case Refusal::batch:
      return {400, -32600, "Batches are not supported"};
    case Refusal::not_object:
      return {400, -32600, "Invalid request"};
    case Refusal::no_session_id:
      return {400, -32000, "Mcp-Session-Id is required (initialize first)"};
    case Refusal::session_ended:
      return {404, -32000, "This session has ended; initialize again"};
  }
  return {500, -32603, "Internal error"};
}

platform::ServerReply refusal(Refusal r, const Json& id = nullptr, platform::HttpHeaders extra = {}) {
  auto row = row_of(r);
  return control_response(row.status, jsonrpc_error(id, row.code, row.message), std::move(extra));
}

void refuse(platform::ServerRequest& request, Refusal r, const Json& id = nullptr, platform::HttpHeaders extra = {}) {
  request.respond(refusal(r, id, std::move(extra)));
}

bool token_accepted(const std::optional<std::string>& authorization, const TokenCell& token) {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization || !starts_with(*authorization, scheme)) return false;
  return same_token(std::string_view(*authorization).substr(scheme.size()), token.get());
}

bool json_content_type(std::string_view value) {
  std::string v = ascii_lower(value);
  constexpr std::string_view json = "application/json";
  return v == json ||
         (v.size() > json.size() && (starts_with(v, "application/json;") || starts_with(v, "application/json ")));
}

// The error code of an answer: an object whose `error` is an object whose `code` is a
// whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> error_code_of(const std::optional<Json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  auto error = answer->find("error");
  if (error == answer->end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end()) return std::nullopt;
  if (code->is_number_unsigned()) {
    auto u = code->get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Standard base64 without its "=": groups of four give three bytes; a last group of
// three gives two, of two one; of one (no whole byte in it) the byte of its six bits
// shifted left by two. None for any other character.
std::optional<std::string> decode_base64_loose(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v = base64_digit(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | std::uint32_t(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(char((bits >> held) & 0xFF));
    }
  }
  if (text.size() % 4 == 1) out.push_back(char((bits << 2) & 0xFF));
  return out;
}

// A Content-Length plainly past the body limit: digits whose number is over it, even
// beyond what 64 bits hold. A length written any other way ("+1", "0x10") is not read.
bool declared_too_large(std::string_view length) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && end == length.data() + length.size() && value > max_control_body;
}

enum class Path { mcp, control };

}  // namespace

std::optional<std::string> find_header(const platform::HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> find_header(const platform::ServerRequest& request, std::string_view name) {
  return find_header(request.headers(), name);
}

std::optional<platform::ServerReply> check_control_head(const platform::RequestHead& head, std::uint16_t port,
                                                        const TokenCell& token) {
  // A body the head already declares too large is refused first, as its reading would be,
  // and for nothing: the length is known. A chunked body's length is not, so that one is
  // read only after the token let it through.
  if (!find_header(head.headers, "Transfer-Encoding"))
    if (auto length = find_header(head.headers, "Content-Length"); length && declared_too_large(*length))
      return refusal(Refusal::too_large, nullptr, {{"Connection", "close"}});
  // A body whose length cannot be read is not read: the server's own empty 500 answers it,
  // before the host and the token, as reading the body comes first.
  if (head.length_unreadable) return std::nullopt;
  const std::string host = ascii_lower(find_header(head.headers, "Host").value_or(""));
  const std::string at = std::to_string(port);
  if (host != "127.0.0.1:" + at && host != "localhost:" + at) return refusal(Refusal::host);
  if (find_header(head.headers, "Origin")) return refusal(Refusal::origin);
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  if (path != "/mcp" && path != "/control") return refusal(Refusal::path);
  if (!token_accepted(find_header(head.headers, "Authorization"), token))
    return refusal(Refusal::token, nullptr, {{"WWW-Authenticate", "Bearer realm=\"Korvelin Studio\""}});
  return std::nullopt;
}

Json jsonrpc_error(const Json& id, std::int64_t code, std::string_view message) {
  Json out = Json::object();
  out["error"] = Json{{"code", code}, {"message", message}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

void send_control_response(platform::ServerRequest& request, unsigned status, const std::optional<Json>& body,
                           platform::HttpHeaders extra) {
  request.respond(control_response(status, body, std::move(extra)));
}

platform::ServerReply control_response(unsigned status, const std::optional<Json>& body, platform::HttpHeaders extra) {
  platform::ServerReply reply;
  reply.status = status;
  reply.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (body) {
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  for (auto& h : extra) reply.headers.push_back(std::move(h));
  return reply;
}

bool end_mcp_session(const std::optional<std::string>& id, ControlServer& server) {
  if (!id) return false;
  return server.with_sessions([&](SessionTable& sessions) { return sessions.erase(*id) > 0; });
}

std::string decode_mcp_header(std::string_view value) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  if (value.size() < open.size() + close.size() || !starts_with(value, open) ||
      value.substr(value.size() - close.size()) != close)
    return std::string(value);
  std::string middle;
  for (char c : value.substr(open.size(), value.size() - open.size() - close.size()))
    if (c != '=') middle.push_back(c);
  auto decoded = decode_base64_loose(middle);
  if (!decoded || !valid_utf8(*decoded)) return {};
  return std::move(*decoded);
}

std::string clean_client_name(std::string_view value) {
  std::string out;
  for (char c : first_chars(value, 64))
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  return out;
}

std::optional<std::string> pick_oldest_session(const SessionTable& table) {
  const SessionTable::value_type* oldest = nullptr;
  for (const auto& entry : table)
    if (!oldest || entry.second < oldest->second) oldest = &entry;
  if (!oldest) return std::nullopt;
  return oldest->first;
}

void enter_session(SessionTable& table, const std::string& name, SteadyClock::time_point now) {
  if (table.count(name)) return;
  if (table.size() >= session_limit)
    if (auto oldest = pick_oldest_session(table)) table.erase(*oldest);
  table.emplace(name, now);
}

McpHeaderCheck check_mcp_headers(const Json& message, const platform::ServerRequest& request) {
  const Json* meta = nullptr;
  if (auto params = message.find("params"); params != message.end() && params->is_object())
    if (auto m = params->find("_meta"); m != params->end() && m->is_object()) meta = &*m;
  auto version = meta ? meta->find("io.modelcontextprotocol/protocolVersion") : Json::const_iterator{};
  auto method = text_at(message, "method");
  if (!meta || version == meta->end() || method == "initialize") return std::monostate{};

  auto mismatch = [&](std::string_view reason) -> McpHeaderCheck {
    auto id = message.find("id");
    return jsonrpc_error(id == message.end() ? Json(nullptr) : *id, -32020, "Header mismatch: " + std::string(reason));
  };
  auto header_version = find_header(request, "MCP-Protocol-Version");
  if (header_version.has_value() != version->is_string() ||
      (header_version && *header_version != version->get<std::string>()))
    return mismatch("MCP-Protocol-Version must equal the protocol version in _meta.");
  if (method) {
    auto header_method = find_header(request, "Mcp-Method");
    if (!header_method || decode_mcp_header(*header_method) != *method)
      return mismatch("Mcp-Method must equal the method.");
    std::optional<std::string_view> name_key;
    if (*method == "tools/call" || *method == "prompts/get") name_key = "name";
    if (*method == "resources/read") name_key = "uri";
    if (name_key) {
      auto name = text_at(message.at("params"), *name_key);
      auto header_name = find_header(request, "Mcp-Name");
      bool matches = header_name ? name && decode_mcp_header(*header_name) == *name : !name;
      if (!matches) return mismatch("Mcp-Name must equal the name in the request.");
    }
  }
  std::string client;
  if (auto info = meta->find("io.modelcontextprotocol/clientInfo"); info != meta->end())
    if (auto name = text_at(*info, "name")) client = std::string(first_chars(*name, 100));
  return client.empty() ? std::string("unknown") : client;
}

namespace {

// GET, DELETE and anything but POST are answered here; true when the request was answered.
bool answered_by_method(platform::ServerRequest& request, Path path, const std::optional<std::string>& session_header,
                        ControlServer& server) {
  const std::string& method = request.method();
  if (method == "GET") {
    refuse(request, Refusal::get, nullptr, {{"Allow", "POST, DELETE"}});
    return true;
  }
  if (method == "DELETE" && path == Path::mcp) {
    if (end_mcp_session(session_header, server))
      send_control_response(request, 204, std::nullopt);
    else
      refuse(request, Refusal::no_such_session);
    return true;
  }
  if (method != "POST") {
    refuse(request, Refusal::method, nullptr, {{"Allow", path == Path::mcp ? "POST, DELETE" : "POST"}});
    return true;
  }
  return false;
}

// The body as one JSON-RPC message (an object), or none when the request was refused.
std::optional<Json> read_message(platform::ServerRequest& request, const Bytes& body) {
  if (!json_content_type(find_header(request, "Content-Type").value_or(""))) {
    refuse(request, Refusal::content_type);
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = parse_json_within(text, {max_control_body, max_message_depth});
  std::optional<Refusal> refused;
  if (!parsed)
    refused = Refusal::not_json;
  else if (parsed->is_array())
    refused = Refusal::batch;
  else if (!parsed->is_object())
    refused = Refusal::not_object;
  if (refused) {
    refuse(request, *refused);
    return std::nullopt;
  }
  return std::move(*parsed);
}

struct Session {
  std::string name;
  // An MCP client that says who it is in every message keeps no session of ours.
  bool stateless = false;
};

// The MCP session the message belongs to: the client's own name, a new one for
// "initialize", or the one its header names. None when the request was answered.
std::optional<Session> mcp_session(platform::ServerRequest& request, ControlServer& server, const Json& message,
                                   const Json& id, bool initialize, const std::optional<std::string>& session_header) {
  auto check = check_mcp_headers(message, request);
  if (auto* error = std::get_if<Json>(&check)) {
    send_control_response(request, 400, *error);
    return std::nullopt;
  }
  if (auto* client = std::get_if<std::string>(&check)) return Session{"client:" + *client, true};
  if (initialize) {
    auto made = new_session_id();
    if (!made) {
      send_control_response(request, 200, jsonrpc_error(id, -32603, "Internal error"));
      return std::nullopt;
    }
    server.with_sessions([&](SessionTable& sessions) { enter_session(sessions, *made, SteadyClock::now()); });
    return Session{std::move(*made)};
  }
  if (!session_header) {
    refuse(request, Refusal::no_session_id, id);
    return std::nullopt;
  }
  bool known = server.with_sessions([&](SessionTable& sessions) { return sessions.count(*session_header) > 0; });
  if (!known) {
    refuse(request, Refusal::session_ended, id);
    return std::nullopt;
  }
  return Session{*session_header};
}

// The control path's session, named by the caller's header.
Session control_session(const platform::ServerRequest& request, ControlServer& server) {
  std::string client = clean_client_name(find_header(request, "X-Korvelin-Session").value_or("control"));
  if (client.empty()) client = "control";
  Session session{"control:" + client};
  server.with_sessions([&](SessionTable& sessions) { enter_session(sessions, session.name, SteadyClock::now()); });
  return session;
}

// The hub page's answer, after which a failed "initialize" ends its new session and an
// answer that says the session is gone removes it.
std::optional<Json> hub_answer(ControlServer& server, const Json& message, const Json& id, const std::string& session,
                               bool ends_on_error) {
  std::optional<Json> answer;
  if (auto relayed = relay_to_hub(server, message, session))
    answer = std::move(*relayed);
  else
    answer = jsonrpc_error(id, -32603, "Internal error");
  const auto code = error_code_of(answer);
  if (ends_on_error) {
    if (code) end_mcp_session(session, server);
  } else if (code == -32002) {
    server.with_sessions([&](SessionTable& sessions) { sessions.erase(session); });
  }
  return answer;
}

}  // namespace

void handle_control_request(platform::ServerRequest& request, const std::shared_ptr<ControlServer>& server) {
  // Where from, where to and with what right were checked on the head's arrival
  // (`check_control_head`), before a stranger's body could take any time.
  auto body = request.read_body(max_control_body);
  if (!body) return;
  if (body->too_large) return refuse(request, Refusal::too_large, nullptr, {{"Connection", "close"}});
  const std::string& target = request.target();
  const Path path = starts_with(target, "/mcp") ? Path::mcp : Path::control;
  if (target.find('?') != std::string::npos) return refuse(request, Refusal::query);
  const auto session_header = find_header(request, "Mcp-Session-Id");
  if (answered_by_method(request, path, session_header, *server)) return;
  auto message = read_message(request, body->bytes);
  if (!message) return;
  const Json id = message->contains("id") ? (*message)["id"] : Json(nullptr);
  const bool initialize = text_at(*message, "method") == "initialize";

  auto session = path == Path::mcp ? mcp_session(request, *server, *message, id, initialize, session_header)
                                   : control_session(request, *server);
  if (!session) return;
  // Used now.
  server->with_sessions([&](SessionTable& sessions) {
    if (auto it = sessions.find(session->name); it != sessions.end()) it->second = SteadyClock::now();
  });

  auto answer = hub_answer(*server, *message, id, session->name, path == Path::mcp && initialize);
  platform::HttpHeaders extra;
  if (path == Path::mcp && !session->stateless) extra.emplace_back("Mcp-Session-Id", session->name);
  if (!(message->contains("id") && message->contains("method")))
    return send_control_response(request, 202, std::nullopt, std::move(extra));
  const auto code = error_code_of(answer);
  if (!answer) answer = jsonrpc_error(id, -32603, "No answer");
  const bool bad_params = code && (*code == -32602 || (*code >= -32022 && *code <= -32020));
  send_control_response(request, session->stateless && bad_params ? 400 : 200, answer, std::move(extra));
}

}  // namespace kl
