// The hub and the client belong to the shell and are shared by every window. Their texts
// carry no code, so the page sees the code "error". Connect and exchange wait on the PLC,
// so they run on the blocking pool, in the PLC's share; the hub's commands only touch its
// tables, and a disconnect only shuts the socket down, never waiting for the exchange it ends.
#include "plc/commands.hpp"

#include "platform/command_args.hpp"
#include "plc/client.hpp"
#include "plc/hub.hpp"

namespace kl {

namespace {

// {"id":n,"bytes":[...]} without spaces.
void append_request(std::string& out, const PlcRequest& r) {
  out += "{\"id\":" + std::to_string(r.id) + ",\"bytes\":[";
  for (std::size_t i = 0; i < r.bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(r.bytes[i]);
  }
  out += "]}";
}

void start(PlcCommands& c, CommandCall& call) {
  auto port = args::required<std::uint16_t>(call, "port");
  if (!port) return;
  auto listening = c.hub.start(*port);
  if (!listening) return call.answer->error(listening.error());
  call.answer->json_text("{\"port\":" + std::to_string(*listening) + "}");
}

void poll(PlcCommands& c, CommandCall& call) {
  std::string out = "[";
  for (const auto& r : c.hub.poll()) {
    if (out.size() > 1) out += ',';
    append_request(out, r);
  }
  out += ']';
  call.answer->json_text(std::move(out));
}

void respond(PlcCommands& c, CommandCall& call) {
  auto id = args::required<std::uint64_t>(call, "id");
  if (!id) return;
  auto bytes = args::optional_byte_array(call, "bytes");
  if (!bytes) return;
  c.hub.respond(*id, std::move(*bytes));
  call.answer->null();
}

void stop(PlcCommands& c, CommandCall& call) {
  c.hub.stop();
  call.answer->null();
}

void connect(PlcCommands& c, CommandCall& call) {
  auto host = args::required<std::string>(call, "host");
  if (!host) return;
  auto port = args::required<std::uint16_t>(call, "port");
  if (!port) return;
  auto done = c.client.connect(*host, *port);
  if (!done) return call.answer->error(done.error());
  call.answer->null();
}

void exchange(PlcCommands& c, CommandCall& call) {
  auto bytes = args::byte_array(call, "bytes");
  if (!bytes) return;
  auto answer = c.client.exchange(*bytes);
  if (!answer) return call.answer->error(answer.error());
  call.answer->json(Json(*answer));
}

void disconnect(PlcCommands& c, CommandCall& call) {
  c.client.disconnect();
  call.answer->null();
}

const CommandRow<PlcCommands> rows[] = {
    {"kl_plc_start", start, Runs::event_loop},           {"kl_plc_poll", poll, Runs::event_loop},
    {"kl_plc_respond", respond, Runs::event_loop},       {"kl_plc_stop", stop, Runs::event_loop},
    {"kl_plc_connect", connect, Runs::outside},          {"kl_plc_exchange", exchange, Runs::outside},
    {"kl_plc_disconnect", disconnect, Runs::event_loop},
};

}  // namespace

// The client's own bound (one exchange under way, the rest waiting their turn) decides what
// is busy; the share only keeps the PLC from holding more threads than that.
std::vector<CommandEntry> plc_commands(PlcCommands& context) {
  return bind_commands<PlcCommands>(context, rows, {"plc", unsigned(1 + PlcClient::default_max_waiting)});
}

}  // namespace kl
