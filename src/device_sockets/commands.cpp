// Device sockets belong to the shell, not to a window, and are open to every window.
// Every open, send and receive waits on the network (an open's name lookup and connect
// too), so they run in the device sockets' share of the blocking pool, never on the file
// commands' threads; an open that asks the person holds no place while the panel is open
// and takes one again for its connect. Their texts carry no code, so the page sees the code
// "error".
#include "device_sockets/commands.hpp"

#include "device_sockets/exchange.hpp"
#include "device_sockets/open.hpp"
#include "device_sockets/state.hpp"
#include "platform/command_args.hpp"

namespace kl {

namespace {

void open(DeviceSocketCommands& c, CommandCall& call) {
  auto protocol = args::required<std::string>(call, "protocol");
  if (!protocol) return;
  auto host = args::required<std::string>(call, "host");
  if (!host) return;
  auto port = args::optional<std::uint16_t>(call, "port");
  if (!port) return;
  open_device_socket(c.sockets, c.app, c.runtime, {*protocol, *host, *port},
                     [answer = call.answer](Result<std::uint32_t> id) {
                       if (!id) return answer->error(id.error());
                       answer->json_text(number_reply(*id));
                     });
}

void send(DeviceSocketCommands& c, CommandCall& call) {
  auto id = args::required<std::uint32_t>(call, "id");
  if (!id) return;
  auto bytes = args::byte_array(call, "bytes");
  if (!bytes) return;
  auto sent = send_to_device(c.sockets, *id, *bytes);
  if (!sent) return call.answer->error(sent.error());
  call.answer->null();
}

void recv(DeviceSocketCommands& c, CommandCall& call) {
  auto id = args::required<std::uint32_t>(call, "id");
  if (!id) return;
  auto wait = args::optional<std::uint64_t>(call, "waitMs");
  if (!wait) return;
  auto got = receive_from_device(c.sockets, *id, receive_wait(*wait));
  if (!got) return call.answer->error(got.error());
  call.answer->json(Json(*got));
}

void close(DeviceSocketCommands& c, CommandCall& call) {
  auto id = args::required<std::uint32_t>(call, "id");
  if (!id) return;
  call.answer->json(Json(c.sockets.remove_device_socket(*id)));
}

const CommandRow<DeviceSocketCommands> rows[] = {
    {"kl_live_net_open", open, Runs::outside},
    {"kl_live_net_send", send, Runs::outside},
    {"kl_live_net_recv", recv, Runs::outside},
    {"kl_live_net_close", close, Runs::event_loop},
};

}  // namespace

std::vector<CommandEntry> device_socket_commands(DeviceSocketCommands& context) {
  return bind_commands<DeviceSocketCommands>(context, rows, device_socket_share);
}

}  // namespace kl
